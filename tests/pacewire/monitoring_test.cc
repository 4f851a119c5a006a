// Monitoring mode: switched by a monitoring tool's datagram, one monitoring
// record per tick while on, a notify record after a play-start time stamp, and
// the hour-long limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic_fixture.h"

namespace pacewire::testing {
namespace {

// Fixture with a helper that delivers a set-monitoring datagram. Every switch arrives at kStart,
// so the tests that count per-tick records vary only the time they pass to GetMonitoringPacket.
class Monitoring : public LogicTest {
 protected:
  void SwitchMonitoring(uint8_t on, const std::string& address = "192.168.0.9",
                        int32_t port = 50000) {
    Receive(SetMonitoringDatagram(address, port, on), kStart);
  }
};

TEST_F(Monitoring, DatagramSwitchesModeAndAlwaysReplacesTheDestination) {
  // All cases run on the same logic object in turn. `mode` and `destination` therefore have to
  // follow from the latest datagram alone, whatever the earlier state was.
  struct Case {
    std::string address;
    int32_t port;
    uint8_t on;
    bool mode;
    std::string destination;
  };
  const std::vector<Case> cases = {
      {"192.168.0.9", 50000, 1, true, "192.168.0.9:50000"},
      {"192.168.0.9", 50000, 0, false, "192.168.0.9:50000"},
      {"10.0.0.1", 50001, 0x03, true, "10.0.0.1:50001"},  // only bit 0 counts
      {"10.0.0.2", 50002, 0x02, false, "10.0.0.2:50002"},
      {"", 0, 1, true, ":0"},
      {"monitor", -5, 1, true, "monitor:-5"},
      // 32 bytes without a NUL and a long port: cut at 39 characters.
      {std::string(32, 'a'), -2147483647, 1, true, std::string(32, 'a') + ":-21474"},
  };
  for (const Case& c : cases) {
    // Dropping earlier lines lets each case check the single log line its own datagram produces.
    clear();
    SwitchMonitoring(c.on, c.address, c.port);
    EXPECT_EQ(logic_.IsMonitoringMode(), c.mode) << c.destination;
    // The destination is taken from every datagram, including one that switches monitoring off.
    // The second case shows this with the same address.
    EXPECT_EQ(logic_.GetMonitoringCastIpPort(), c.destination);
    EXPECT_EQ(lines(), std::vector<std::string>{"[LOG]: Monitoring mode is set to " +
                                                std::string(c.mode ? "true" : "false") +
                                                " (Addr: " + c.destination + ")"});
  }
}

TEST_F(Monitoring, AddressIsReadUpToItsFirstNul) {
  // The address ends at its first zero byte, not at the end of the 32-byte field. Otherwise the
  // junk text written past the NUL would be read as part of it.
  const ReceiveBuffer datagram(SetMonitoringBytes("10.0.0.1", 7, 1)
                                   .PutText(21, "junk")  // after the NUL at offset 20
                                   .bytes());
  Receive(datagram, kStart);
  EXPECT_EQ(logic_.GetMonitoringCastIpPort(), "10.0.0.1:7");
}

TEST_F(Monitoring, EachTickWhileOnYieldsTheRecordOfThatTick) {
  StartSync(3, 23);
  Command("SET_TOTAL_PLAYTIME", "10000");
  // Before any set-monitoring datagram, no record is made.
  EXPECT_EQ(logic_.GetMonitoringPacket(kStart), nullptr);
  SwitchMonitoring(1);
  for (int64_t t = 100; t <= 500; t += 100) {
    // The sync record is made at the same time first. The monitoring record embeds the sync record
    // last made, and the byte comparison below checks exactly that copy.
    logic_.GetSyncPacket(kStart + t);
    const auto* packet =
        reinterpret_cast<const PacketMonitoring*>(logic_.GetMonitoringPacket(kStart + t));
    ASSERT_NE(packet, nullptr);
    // 104 bytes: 8 of header, 32 of device address, 8 of packet clock, 8 for the parent flag and
    // padding, and the 48-byte sync record.
    EXPECT_EQ(packet->header.getSize(), 104);
    EXPECT_EQ(packet->header.getType(), kPacketTypeMonitoring);
    EXPECT_EQ(packet->packetClock, kStart + t);
    EXPECT_EQ(WireBytes(&packet->syncPlay.header), WireBytes(&logic_.GetSyncRecord().header));
    // Play time counts from kStart, so it equals t for each tick.
    EXPECT_EQ(packet->syncPlay.playTime, t);
  }
  SwitchMonitoring(0);
  EXPECT_EQ(logic_.GetMonitoringPacket(kStart + 600), nullptr);
  // Switching off does not reset the count. Five records were made while monitoring was on.
  EXPECT_EQ(logic_.GetMonitoringPacketCount(), 5);
}

// The limit is a count of records, not elapsed time. The calls here are only 1 ms apart, yet the
// cut-off still comes after record 36001. The next call returns nullptr, switches monitoring off
// and resets the count to 0.
TEST_F(Monitoring, SwitchesItselfOffAfter36001Packets) {
  SwitchMonitoring(1);
  for (int tick = 1; tick <= 36001; ++tick) {
    ASSERT_NE(logic_.GetMonitoringPacket(kStart + tick), nullptr) << tick;
  }
  EXPECT_EQ(logic_.GetMonitoringPacket(kStart + 36002), nullptr);
  EXPECT_FALSE(logic_.IsMonitoringMode());
  EXPECT_EQ(logic_.GetMonitoringPacketCount(), 0);
}

TEST_F(Monitoring, SwitchingOnAgainDoesNotRestartTheHour) {
  SwitchMonitoring(1);
  for (int tick = 1; tick <= 500; ++tick) logic_.GetMonitoringPacket(kStart + tick);
  SwitchMonitoring(0);
  SwitchMonitoring(1);
  int made = 0;
  while (logic_.GetMonitoringPacket(kStart) != nullptr) ++made;
  EXPECT_EQ(made, 35501);
}

TEST_F(Monitoring, NotifyRecordFollowsOnlyTheTimeStampMessage) {
  StartSync(3, 23);
  Command("PLAYER_TIMESTAMP_INFO", "12:00:00", kStart + 10);
  EXPECT_EQ(logic_.GetMonitoringPacketAfterLoadMessage(kStart + 11), nullptr);  // off

  SwitchMonitoring(1);
  clear();
  wallAhead_ = 1'767'225'600'000 - kStart;  // the clock that dates it is the wall clock
  Command("PLAYER_TIMESTAMP_INFO", "12:00:01", kStart + 20);
  EXPECT_TRUE(lines().empty());  // the command itself is never logged
  const auto* notify = reinterpret_cast<const PacketMonitoringToNotifyPlayStarted*>(
      logic_.GetMonitoringPacketAfterLoadMessage(kStart + 21));
  ASSERT_NE(notify, nullptr);
  EXPECT_EQ(notify->header.getSize(), 72);
  EXPECT_EQ(notify->header.getType(), kPacketTypeNotifyPlayStarted);
  EXPECT_EQ(notify->syncId, 3);
  EXPECT_EQ(ReadTextField(notify->deviceIP, 32), "192.168.0.23");
  // kStart + 20 plus wallAhead_ gives 1'767'225'600'000 + 20. The clock is the command's arrival
  // time, not the time the record is fetched.
  EXPECT_EQ(notify->playStartedClock, 1'767'225'600'020);
  EXPECT_EQ(notify->getTimeStamp(), "12:00:01");

  // Any later page message takes the place of the pending notify record, so after SET_PORT there
  // is none.
  Command("SET_PORT", "47475");
  EXPECT_EQ(logic_.GetMonitoringPacketAfterLoadMessage(kStart + 30), nullptr);

  Command("PLAYER_TIMESTAMP_INFO", "12:00:02", kStart + 40);
  // Even a message rejected as not a dictionary clears the notify record left by the time stamp
  // before it.
  logic_.LoadMessage(pp::Var("not a dictionary"), kStart + 41, kStart + 41);
  EXPECT_EQ(logic_.GetMonitoringPacketAfterLoadMessage(kStart + 42), nullptr);
  EXPECT_EQ(logic_.GetMonitoringPacketCount(), 0);  // notify records do not count
}

TEST_F(Monitoring, IsIndependentOfRoleAndSyncMode) {
  SwitchMonitoring(1);
  // Monitoring keeps running in non-sync mode.
  Command("START_CLOCK_WITH_SYNC_ID", "-1");
  const auto* packet =
      reinterpret_cast<const PacketMonitoring*>(logic_.GetMonitoringPacket(kStart));
  ASSERT_NE(packet, nullptr);
  // The parent flag follows the role at the moment the record is made. No new datagram is needed
  // after SetMaster.
  EXPECT_EQ(packet->isMaster, 0);
  logic_.SetMaster(true);
  packet = reinterpret_cast<const PacketMonitoring*>(logic_.GetMonitoringPacket(kStart));
  EXPECT_EQ(packet->isMaster, 1);
}

TEST_F(Monitoring, DiagnosticLines) {
  StartSync(3, 37);
  logic_.SetMaster(true);
  Command("SET_TOTAL_PLAYTIME", "15000");
  Command("SET_TOTAL_SCHEDULE_PLAYTIME", "60000");
  Command("SET_ELAPSED_PAGES_PLAYTIME", "30000");
  // Making a sync packet 1200 ms after kStart puts 1200 ms into the bracketed part of the timer
  // line.
  logic_.GetSyncPacket(kStart + 1200);
  clear();
  logic_.PrintLogTimerInfo(logic_.GetSyncRecord());
  logic_.PrintLogDeviceInfo();
  // SetMaster logs its own line, which is why "Device is set to child" appears between the two
  // timer lines.
  logic_.SetMaster(false);
  logic_.PrintLogTimerInfo(logic_.GetSyncRecord());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[LOG]: [Parent][SID: 3][37][1200 ms], currentPageDuration = 15000 ms, "
                "elapsedTimeFromMaster = 30000 ms, frameScheduleDuration = 60000 ms",
                "[LOG]: [NaCl-21.0802.2] SID: 3, P(47475), IP: 37, M: true, total: 15000 ms",
                "[LOG]: Device is set to child",
                "[LOG]: [Child][SID: 3][37][1200 ms], currentPageDuration = 15000 ms, "
                "elapsedTimeFromMaster = 30000 ms, frameScheduleDuration = 60000 ms",
            }));
}

}  // namespace
}  // namespace pacewire::testing
