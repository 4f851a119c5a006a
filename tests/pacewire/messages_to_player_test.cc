// What the page receives on each tick, after each datagram and after each page
// message, and the parent-search time-out that the tick drives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic_fixture.h"

namespace pacewire::testing {
namespace {

class MessagesToPlayer : public LogicTest {
 protected:
  static constexpr int32_t kGroup = 3;

  void StartSyncWithPage() {
    StartSync(kGroup, 37);
    Command("SET_TOTAL_PLAYTIME", "100000");
    clear();
  }
  int64_t TickTime(int tick) const { return kStart + 100 * tick; }
};

TEST_F(MessagesToPlayer, NonSyncModeReportsThePlayTimeOfEveryTick) {
  EXPECT_EQ(Tick(kStart), PlayTime(0, 0));  // before any command: what the tick computed

  Command("START_CLOCK_WITH_SYNC_ID", "-1");
  Command("SET_TOTAL_PLAYTIME", "10000");
  Command("SET_ELAPSED_PAGES_PLAYTIME", "-250");
  for (int tick = 1; tick <= 40; ++tick) {
    ASSERT_EQ(Tick(TickTime(tick)), PlayTime(100 * tick, -250)) << tick;
  }
  EXPECT_EQ(logic_.GetNoParentTickCount(), 0);
}

TEST_F(MessagesToPlayer, ChildWithoutParentTakesTheRoleOnTick31) {
  StartSyncWithPage();
  for (int tick = 1; tick <= 30; ++tick) ASSERT_EQ(Tick(TickTime(tick)), kNothing) << tick;
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(Tick(TickTime(31)), kDeviceIpRequest);
  EXPECT_TRUE(logic_.IsMaster());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[WARN]: Could not find any parent during 3100 ms. Try to be parent.",
                         "[LOG]: Device is set to parent"}));
  EXPECT_EQ(Tick(TickTime(32)), kNothing);
  EXPECT_EQ(logic_.GetNoParentTickCount(), 1);
}

TEST_F(MessagesToPlayer, ParentThatHearsNothingBecomesAChildOnTick31) {
  StartSyncWithPage();
  logic_.SetMaster(true);
  clear();
  for (int tick = 1; tick <= 30; ++tick) ASSERT_EQ(Tick(TickTime(tick)), kNothing) << tick;
  EXPECT_EQ(Tick(TickTime(31)), kDeviceIpRequest);
  EXPECT_FALSE(logic_.IsMaster());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[WARN]: Could not find any parent during 3100 ms even though ** I AM A PARENT **.",
                "[LOG]: Device is set to child"}));
}

TEST_F(MessagesToPlayer, GroupPacketRestartsTheParentSearch) {
  StartSyncWithPage();
  for (int tick = 1; tick <= 30; ++tick) Tick(TickTime(tick));
  Receive(SyncDatagram({.syncId = kGroup, .playTime = 50, .ipLastNumber = 20}), TickTime(30) + 50);
  for (int tick = 31; tick <= 60; ++tick) ASSERT_EQ(Tick(TickTime(tick)), kNothing) << tick;
  EXPECT_FALSE(logic_.IsMaster());
  EXPECT_EQ(Tick(TickTime(61)), kDeviceIpRequest);
  EXPECT_TRUE(logic_.IsMaster());
}

// A device that cannot hear its group (receiver not yet made, or failed) must
// not take the role from a parent it has not heard: the search counts only
// ticks spent listening, and starts again after any tick that was not.
TEST_F(MessagesToPlayer, ParentSearchCountsOnlyAnUnbrokenRunOfTicksSpentListening) {
  StartSyncWithPage();
  int tick = 0;
  for (int k = 0; k < 100; ++k) ASSERT_EQ(Tick(TickTime(++tick), false), kNothing) << tick;
  for (int k = 0; k < 30; ++k) ASSERT_EQ(Tick(TickTime(++tick)), kNothing) << tick;
  EXPECT_EQ(Tick(TickTime(++tick), false), kNothing);  // the receiver failed for a tick
  for (int k = 0; k < 30; ++k) ASSERT_EQ(Tick(TickTime(++tick)), kNothing) << tick;
  EXPECT_FALSE(logic_.IsMaster());
  EXPECT_EQ(Tick(TickTime(++tick)), kDeviceIpRequest);
  EXPECT_TRUE(logic_.IsMaster());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[WARN]: Could not find any parent during 3100 ms. Try to be parent.",
                         "[LOG]: Device is set to parent"}));

  // A parent that cannot hear its own broadcasts keeps the role meanwhile.
  for (int k = 0; k < 100; ++k) ASSERT_EQ(Tick(TickTime(++tick), false), kNothing) << tick;
  EXPECT_TRUE(logic_.IsMaster());
}

TEST_F(MessagesToPlayer, DeviceIpTroubleAsksForTheAddressOnEvery52ndTick) {
  StartSyncWithPage();
  Command("SET_DEVICEIP", "-1");
  for (int round = 0; round < 2; ++round) {
    for (int tick = 1; tick <= 51; ++tick) {
      const int64_t now = TickTime(52 * round + tick);
      ASSERT_EQ(Tick(now), PlayTime(now - kStart, 0)) << round << " " << tick;
    }
    EXPECT_EQ(Tick(TickTime(52 * round + 52)), kDeviceIpRequest) << round;
  }
  EXPECT_EQ(logic_.GetNoParentTickCount(), 0);  // trouble leaves the parent search alone
  EXPECT_FALSE(logic_.IsMaster());
}

TEST_F(MessagesToPlayer, UsableAddressRestartsTheTroubleCount) {
  StartSyncWithPage();
  Command("SET_DEVICEIP", "-1");
  for (int tick = 1; tick <= 40; ++tick) Tick(TickTime(tick));
  EXPECT_EQ(logic_.GetTroubleTickCount(), 40);
  Command("SET_DEVICEIP", "192.168.0.37");
  Tick(TickTime(41));
  EXPECT_EQ(logic_.GetTroubleTickCount(), 0);
  Command("SET_DEVICEIP", "-1");
  for (int tick = 42; tick <= 92; ++tick) ASSERT_NE(Tick(TickTime(tick)), kDeviceIpRequest);
  EXPECT_EQ(Tick(TickTime(93)), kDeviceIpRequest);
}

// A datagram that does not set the times (another group's packet, a
// set-monitoring request, a parent's own broadcast coming back) tells the page
// its position at the datagram's arrival, not the one computed at the last
// tick; a parent's packet adopted by a child tells the times it carried.
TEST_F(MessagesToPlayer, EachDatagramInSyncModeYieldsThePositionAtItsArrival) {
  const auto foreign = SyncDatagram({.syncId = 9, .playTime = 4000, .elapsed = 8000});
  const auto setMonitoring = SetMonitoringDatagram("127.0.0.1", 50000, 0);
  const auto ownEcho = SyncDatagram({.syncId = kGroup, .playTime = 700, .ipLastNumber = 37});
  const auto parents = SyncDatagram({.syncId = kGroup, .playTime = 4000, .elapsed = 8000});

  Command("START_CLOCK_WITH_SYNC_ID", "-1");
  Receive(foreign, kStart);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart)), kNothing);

  StartSyncWithPage();
  Command("SET_ELAPSED_PAGES_PLAYTIME", "-250");
  Command("SET_ADJUST_DURATION", "5");
  Tick(kStart + 700);
  for (const ReceiveBuffer* datagram : {&foreign, &setMonitoring}) {
    Receive(*datagram, kStart + 750);
    EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 750)), PlayTime(755, -250));
  }
  logic_.SetMaster(true);
  Receive(ownEcho, kStart + 760);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 760)), PlayTime(765, -250));

  logic_.SetMaster(false);
  Receive(parents, kStart + 780);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 780)), PlayTime(4000, 8000));
  Receive(foreign, kStart + 830);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadPacket(kStart + 830)), PlayTime(4055, 8000))
      << "50 ms on from the adopted position, with the page's adjust duration";
}

TEST_F(MessagesToPlayer, ReplyToAPageMessageIsStoredUntilTheNextOne) {
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kNothing);
  Command("START_CLOCK_WITH_SYNC_ID", "3");
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kDeviceIpRequest);
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kDeviceIpRequest);
  Command("SET_PORT", "47475");
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kNothing);
}

}  // namespace
}  // namespace pacewire::testing
