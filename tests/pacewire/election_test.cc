// Sync packets: the play clock, who broadcasts, clock adoption by a child and
// the tie-break between two parents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logic_fixture.h"

namespace pacewire::testing {
namespace {

// Each test drives one PlayTimerLogic in group 3 through page messages, received datagrams and
// ticks, then checks the sync record, the clocks and the recorded log lines.
class SyncPackets : public LogicTest {
 protected:
  // The sync id the fixture's device joins and its datagrams carry; a datagram with any other id,
  // such as the 4 below, belongs to another group.
  static constexpr int32_t kGroup = 3;

  // A parent of group 3 with address number 37, started at kStart.
  void StartParent(const std::string& pageMs, const std::string& scheduleMs) {
    StartSync(kGroup, 37);
    Command("SET_TOTAL_PLAYTIME", pageMs);
    Command("SET_TOTAL_SCHEDULE_PLAYTIME", scheduleMs);
    // Parent status is set after the commands, so the commands run on a device that is not yet a
    // parent.
    logic_.SetMaster(true);
    // Setup output is discarded, so each test's expected lines come only from its own steps.
    clear();
  }
  // Null when the logic does not broadcast on this tick; the tests that dereference the result
  // without checking rely on a parent with a usable address in group 3.
  const PacketSyncPlay* SyncAt(int64_t now) {
    return reinterpret_cast<const PacketSyncPlay*>(logic_.GetSyncPacket(now));
  }
};

// With a 10000 ms page, playTime equals the time since start on every 100 ms tick up to 10000;
// 10100 is the first tick past it, so the page restarts there.
TEST_F(SyncPackets, PageEndsOnTheFirstTickPastItsDuration) {
  StartParent("10000", "30000");
  for (int64_t t = 100; t <= 10000; t += 100) {
    const PacketSyncPlay* sent = SyncAt(kStart + t);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->playTime, t);
    ASSERT_EQ(sent->elapsedTimeFromMaster, 0);
  }
  const PacketSyncPlay* sent = SyncAt(kStart + 10100);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->header.getType(), kPacketTypeSyncPlay);
  // 48 bytes, the same size SyncDatagram writes for other devices' packets.
  EXPECT_EQ(sent->header.getSize(), 48);
  EXPECT_EQ(sent->playTime, 0);
  EXPECT_EQ(sent->elapsedTimeFromMaster, 10100);
  // The page clock moves to the end tick, while the schedule clock keeps the schedule's start.
  EXPECT_EQ(logic_.GetContentStartClock(), kStart + 10100);
  EXPECT_EQ(logic_.GetFrameScheduleStartClock(), kStart);
  EXPECT_TRUE(lines().empty());
}

// Pages end at 10100, 20200 and 30300 because each lasts until the first tick past 10000; 30300
// passes the 30000 schedule, so the schedule wraps and one timer line is logged.
TEST_F(SyncPackets, ScheduleWrapsAfterItsLastPageAndLogsTheTimerLine) {
  StartParent("10000", "30000");
  std::vector<int64_t> pageEnds;
  for (int64_t t = 100; t <= 30300; t += 100) {
    if (SyncAt(kStart + t)->playTime == 0) pageEnds.push_back(t);
  }
  EXPECT_EQ(pageEnds, (std::vector<int64_t>{10100, 20200, 30300}));
  EXPECT_EQ(logic_.GetSyncRecord().elapsedTimeFromMaster, 0);
  EXPECT_EQ(logic_.GetContentStartClock(), kStart + 30300);
  EXPECT_EQ(logic_.GetFrameScheduleStartClock(), kStart + 30300);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "[LOG]: [Parent][SID: 3][37][0 ms], currentPageDuration = 10000 ms, "
                         "elapsedTimeFromMaster = 0 ms, frameScheduleDuration = 30000 ms"});
}

// The 500 ms is added to both times: the page ends at 9600 because 9600 + 500 = 10100. Elapsed is
// the time since the schedule began plus 500, so 19700 gives 20200. 29800 gives 30300, which
// passes 30000, so the schedule wraps, elapsed returns to 0 and the adjustment is cleared.
TEST_F(SyncPackets, AdjustDurationShiftsBothTimesUntilTheScheduleWraps) {
  StartParent("10000", "30000");
  Command("SET_ADJUST_DURATION", "500");
  EXPECT_EQ(SyncAt(kStart + 100)->playTime, 600);
  EXPECT_EQ(SyncAt(kStart + 9600)->elapsedTimeFromMaster, 10100);  // 9600 + 500 > 10000
  EXPECT_EQ(SyncAt(kStart + 19700)->elapsedTimeFromMaster, 20200);
  EXPECT_EQ(SyncAt(kStart + 29800)->elapsedTimeFromMaster, 0);  // 30300 > 30000: wrap
  EXPECT_EQ(logic_.GetAdjustDuration(), 0);
  EXPECT_EQ(SyncAt(kStart + 29900)->playTime, 100);
}

// With both lengths at 0, every tick is already past the page end, so position and elapsed stay at
// 0. Unlike a 30000 ms schedule, these restarts log no timer line.
TEST_F(SyncPackets, ZeroDurationsRestartEveryTickWithoutTimerLines) {
  StartParent("0", "0");
  EXPECT_EQ(SyncAt(kStart)->playTime, 0);
  for (int64_t t = 1; t <= 1000; t += 111) {
    const PacketSyncPlay* sent = SyncAt(kStart + t);
    EXPECT_EQ(sent->playTime, 0);
    EXPECT_EQ(sent->elapsedTimeFromMaster, 0);
  }
  EXPECT_TRUE(lines().empty());
}

// The move puts the page clock 500 ms after the current clock (csc 1000500 against cc 1000000), so
// the position is -500. The warning reports both clocks, and the page is told -500 unchanged.
TEST_F(SyncPackets, NegativePlayTimeIsWarnedAndSentAsItIs) {
  StartParent("10000", "30000");
  Command("MOVE_PAGE_TO", "-500");
  clear();
  EXPECT_EQ(SyncAt(kStart)->playTime, -500);
  EXPECT_EQ(lines(), std::vector<std::string>{"[WARN]: cc: 1000000, csc: 1000500, ad: 0"});
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart)), PlayTime(-500, 0));
}

TEST_F(SyncPackets, OnlyAParentInSyncModeWithAUsableAddressBroadcasts) {
  StartParent("10000", "30000");
  EXPECT_NE(logic_.GetSyncPacket(kStart + 100), nullptr);

  Command("SET_DEVICEIP", "-1");  // trouble also makes it a child
  // Parent status is set again while the address is still unusable, so only the address can be
  // what stops the broadcast.
  logic_.SetMaster(true);
  EXPECT_EQ(logic_.GetSyncPacket(kStart + 200), nullptr);
  Command("SET_DEVICEIP", "192.168.0.37");
  EXPECT_NE(logic_.GetSyncPacket(kStart + 300), nullptr);

  logic_.SetMaster(false);
  EXPECT_EQ(logic_.GetSyncPacket(kStart + 400), nullptr);

  // Sync id -1 leaves sync mode; the page clock restarts at kStart + 500, which is why the record
  // reads 100 at kStart + 600.
  Command("START_CLOCK_WITH_SYNC_ID", "-1", kStart + 500);
  logic_.SetMaster(true);
  EXPECT_EQ(logic_.GetSyncPacket(kStart + 600), nullptr);
  // The clock advances all the same.
  EXPECT_EQ(logic_.GetSyncRecord().playTime, 100);
}

// A child sets its page clock to arrival minus playTime (5000 - 4000 = kStart + 1000). It sets its
// schedule clock to arrival minus playTime and elapsed (kStart + 5000 - 24000).
TEST_F(SyncPackets, ChildAdoptsTheParentsClock) {
  StartSync(kGroup, 37);
  Command("SET_TOTAL_PLAYTIME", "10000");
  const int64_t received = kStart + 5000;
  Receive(SyncDatagram({.syncId = kGroup, .playTime = 4000, .elapsed = 20000, .ipLastNumber = 20}),
          received);
  EXPECT_EQ(logic_.GetContentStartClock(), received - 4000);
  EXPECT_EQ(logic_.GetFrameScheduleStartClock(), received - 24000);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(received)), PlayTime(4000, 20000));
  EXPECT_EQ(logic_.GetSyncPacket(received + 100), nullptr);
  EXPECT_EQ(logic_.GetSyncRecord().playTime, 4100);
  EXPECT_EQ(logic_.GetSyncRecord().elapsedTimeFromMaster, 20000);
  // Lengths and address come from the own page only.
  EXPECT_EQ(logic_.GetSyncRecord().currentPageDuration, 10000);
  // The sender's number 20 is not taken over; the record keeps its own 37.
  EXPECT_EQ(logic_.GetSyncRecord().ipLastNumber, 37);
}

TEST_F(SyncPackets, AnyTypeButOneCountsAsASyncPacket) {
  StartSync(kGroup, 37);
  // Each type sets playTime to 1000 + type, so every value read back shows that datagram was
  // adopted as sync.
  for (int32_t type : {0, 2, 3, 4, 5, -7}) {
    Receive(SyncDatagram({.syncId = kGroup, .playTime = 1000 + type, .type = type}), kStart);
    EXPECT_EQ(logic_.GetSyncRecord().playTime, 1000 + type) << type;
  }
}

TEST_F(SyncPackets, PacketsOfOtherGroupsOrOutsideSyncModeChangeNothing) {
  StartSync(kGroup, 37);
  Command("SET_TOTAL_PLAYTIME", "10000");
  Tick(kStart + 100);
  Tick(kStart + 200);
  const auto foreign = SyncDatagram({.syncId = 4, .playTime = 4000, .elapsed = 20000});
  Receive(foreign, kStart + 250);
  // Both ticks without a parent are still counted, because a datagram of group 4 does not reset
  // the count the way a group-3 datagram does.
  EXPECT_EQ(logic_.GetNoParentTickCount(), 2);
  EXPECT_EQ(logic_.GetContentStartClock(), kStart);
  // The page is told its own position as of the datagram's arrival.
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 250)), PlayTime(250, 0));

  Command("START_CLOCK_WITH_SYNC_ID", "-1", kStart);
  // Outside sync mode, even a datagram carrying the same id -1 is ignored, and the page is sent
  // nothing.
  Receive(SyncDatagram({.syncId = -1, .playTime = 4000}), kStart + 300);
  EXPECT_EQ(logic_.GetContentStartClock(), kStart);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 300)), kNothing);
}

// Last address numbers of the device and of the parent it hears, whether the device should still
// be a parent afterwards, and the log lines expected.
struct TieBreak {
  int32_t own;
  int32_t received;
  bool staysParent;
  std::vector<std::string> lines;
};

class ParentsMeeting : public SyncPackets, public ::testing::WithParamInterface<TieBreak> {};

// Two parents of group 3 meet 50 ms after the device's last tick. The warning names the received
// number first and the device's own number second.
TEST_P(ParentsMeeting, GreaterLastAddressNumberStaysParent) {
  const TieBreak& c = GetParam();
  StartSync(kGroup, c.own);
  logic_.SetMaster(true);
  Tick(kStart + 100);
  const int64_t pageStart = logic_.GetContentStartClock();
  clear();
  Receive(SyncDatagram(
              {.syncId = kGroup, .playTime = 4000, .elapsed = 20000, .ipLastNumber = c.received}),
          kStart + 150);
  EXPECT_EQ(logic_.IsMaster(), c.staysParent);
  EXPECT_EQ(lines(), c.lines);
  // A parent that yields adopts the other's clock at once and reports its
  // times; one that stays keeps its own, which its next packets carry to the
  // group, and tells its page where it is now (no page length is set here,
  // so a page started on the last tick, 50 ms ago).
  EXPECT_EQ(logic_.GetContentStartClock(), c.staysParent ? pageStart : kStart + 150 - 4000);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 150)),
            c.staysParent ? PlayTime(50, 0) : PlayTime(4000, 20000));
  // A datagram that moves no clock, 13 ms later: the position at that moment,
  // on the clock the group plays.
  Receive(SetMonitoringDatagram("10.0.0.9", 47480, 1), kStart + 163);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 163)),
            c.staysParent ? PlayTime(63, 0) : PlayTime(4013, 20000));
  // Hearing a parent of its own group clears the count, whether the device stays a parent or
  // yields.
  EXPECT_EQ(logic_.GetNoParentTickCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    TieBreaks, ParentsMeeting,
    ::testing::Values(
        TieBreak{20,
                 10,
                 true,
                 {"[WARN]: Equal SID: 3, IP diff 10 20.", "[LOG]: Another parent will be closed."}},
        TieBreak{10,
                 20,
                 false,
                 {"[WARN]: Equal SID: 3, IP diff 20 10.", "[LOG]: Device is set to child"}},
        // The own broadcast coming back, or another parent ending in the same number.
        TieBreak{37, 37, true, {}}));

TEST_F(SyncPackets, AParentThatStaysKeepsSendingItsOwnPositionAfterHearingALowerOne) {
  // Address number 37, 1900 ms into its second page when a parent numbered 20 is heard.
  StartParent("10000", "30000");
  // The second page began at 10100, so the tick at 12000 is 1900 ms into it.
  for (int64_t t = 100; t <= 12000; t += 100) SyncAt(kStart + t);
  Receive(SyncDatagram({.syncId = kGroup, .playTime = 500, .elapsed = 0, .ipLastNumber = 20}),
          kStart + 12050);
  ASSERT_TRUE(logic_.IsMaster());

  const PacketSyncPlay* next = SyncAt(kStart + 12100);
  ASSERT_NE(next, nullptr);
  // Elapsed is still the schedule time at which this page began, not any value from the lower
  // parent's datagram.
  EXPECT_EQ(next->elapsedTimeFromMaster, 10100);
  EXPECT_EQ(next->playTime, 2000);
  // Its position goes on without a jump through the end of that page.
  SyncAt(kStart + 20200);
  // 20200 - 10100 = 10100 passes 10000, so the page ends on schedule with elapsed 20200, as if no
  // other parent had been heard.
  EXPECT_EQ(logic_.GetSyncRecord().elapsedTimeFromMaster, 20200);
}

TEST_F(SyncPackets, ParentsWithEqualLastNumbersBothKeepBroadcasting) {
  PlayTimerLogic other;
  StartSync(kGroup, 37);
  logic_.SetMaster(true);
  // The second logic's address differs only before its last number, so each hears a parent whose
  // number equals its own.
  other.LoadMessage(PageMessage("START_CLOCK_WITH_SYNC_ID", "3"), kStart, kStart);
  other.LoadMessage(PageMessage("SET_DEVICEIP", "192.168.1.37"), kStart, kStart);
  other.SetMaster(true);
  for (int64_t t = 100; t <= 1000; t += 100) {
    const Packet* mine = logic_.GetSyncPacket(kStart + t);
    const Packet* theirs = other.GetSyncPacket(kStart + t);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    // Each tick, each logic loads the other's packet. Equal numbers never make either one yield.
    other.LoadPacket(reinterpret_cast<const char*>(mine), kStart + t);
    logic_.LoadPacket(reinterpret_cast<const char*>(theirs), kStart + t);
  }
  EXPECT_TRUE(logic_.IsMaster());
  EXPECT_TRUE(other.IsMaster());
}

TEST_F(SyncPackets, ShortDatagramReadsItsMissingBytesAsZero) {
  StartSync(kGroup, 37);
  Tick(kStart + 100);
  // The header claims sync in group 3, but there are no clock fields, so the zero-filled buffer
  // supplies 0 for playTime and elapsed.
  const ReceiveBuffer twelveBytes(lab::ByteWriter(12)
                                      .Put<int32_t>(0, 12)
                                      .Put<int32_t>(4, kPacketTypeSyncPlay)
                                      .Put<int32_t>(8, kGroup)
                                      .bytes());
  Receive(twelveBytes, kStart + 700);
  // Zero positions place both clocks at the arrival time, and the count is cleared as for any
  // group-3 parent.
  EXPECT_EQ(logic_.GetContentStartClock(), kStart + 700);
  EXPECT_EQ(logic_.GetFrameScheduleStartClock(), kStart + 700);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 700)), PlayTime(0, 0));
  EXPECT_EQ(logic_.GetNoParentTickCount(), 0);
}

// Whatever a datagram says, no more than one record's bytes are read: a buffer
// that ends right there is enough (the sanitizer build checks the reads).
TEST_F(SyncPackets, ReadsNoMoreThanOneRecordFromTheBuffer) {
  StartSync(kGroup, 37);
  const auto sync = SyncDatagram({.syncId = kGroup, .playTime = 900});
  std::vector<char> exactSync(sync.data(), sync.data() + sizeof(PacketSyncPlay));
  exactSync[0] = 0x7f;  // a size that claims more changes nothing
  logic_.LoadPacket(exactSync.data(), kStart);
  EXPECT_EQ(logic_.GetSyncRecord().playTime, 900);

  // A 32-character address fills its field with no terminating byte, so the port must be read from
  // the field that follows.
  const auto monitoring = SetMonitoringDatagram(std::string(32, 'h'), 9, 1);
  std::vector<char> exactMonitoring(monitoring.data(),
                                    monitoring.data() + PacketSetMonitoringMode::kReadBytes);
  logic_.LoadPacket(exactMonitoring.data(), kStart);
  EXPECT_EQ(logic_.GetMonitoringCastIpPort(), std::string(32, 'h') + ":9");

  // Any alignment of the datagram's first byte.
  std::vector<char> shifted(sizeof(PacketSyncPlay) + 1);
  // The copy starts at offset 1, so the record's fields sit at addresses not aligned to their
  // size.
  std::copy(sync.data(), sync.data() + sizeof(PacketSyncPlay), shifted.begin() + 1);
  logic_.LoadPacket(shifted.data() + 1, kStart);
  EXPECT_EQ(logic_.GetSyncRecord().playTime, 900);
}

TEST_F(SyncPackets, HostileClocksInADatagramWrapAround) {
  StartSync(kGroup, 37);
  // The page clock wraps to kStart + INT64_MIN. The schedule clock subtracts two INT64_MIN values,
  // which wrap to zero, so it reads kStart.
  Receive(SyncDatagram({.syncId = kGroup, .playTime = INT64_MIN, .elapsed = INT64_MIN}), kStart);
  EXPECT_EQ(logic_.GetContentStartClock(), kStart + INT64_MIN);
  EXPECT_EQ(logic_.GetFrameScheduleStartClock(), kStart);
  // The next packet is computed from the wrapped clocks; only completing the call is checked.
  logic_.GetSyncPacket(kStart + 100);
}

}  // namespace
}  // namespace pacewire::testing
