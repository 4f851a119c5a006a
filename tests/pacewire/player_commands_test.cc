// Page commands: their effects on the timer state, their log lines and replies.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "logic_fixture.h"

namespace pacewire::testing {
namespace {

// Everything a page command may change.
struct Snapshot {
  // Kept as raw bytes, so a change to any field of the sync record, padding included, shows up.
  std::string syncRecord;
  int64_t contentStartClock;
  int64_t frameScheduleStartClock;
  int32_t adjustDuration;
  bool isMaster, isSync, isTrouble, isMonitoring;
  std::string listenPort, castIpPort, monitoringIpPort, deviceIP;
  // The defaulted comparison checks every member, so an unexpected side effect of a command fails
  // the test.
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const PlayTimerLogic& logic) {
  return {WireBytes(&logic.GetSyncRecord().header),
          logic.GetContentStartClock(),
          logic.GetFrameScheduleStartClock(),
          logic.GetAdjustDuration(),
          logic.IsMaster(),
          logic.IsSyncFrameSchedule(),
          logic.IsDeviceIpTrouble(),
          logic.IsMonitoringMode(),
          logic.GetSyncListenPort(),
          logic.GetSyncCastIpPort(),
          logic.GetMonitoringCastIpPort(),
          logic.GetDeviceIP()};
}

using PlayerCommands = LogicTest;

TEST_F(PlayerCommands, DefaultsBeforeAnyCommand) {
  EXPECT_EQ(logic_.GetSyncListenPort(), "47475");
  // Until a device address is set, sync packets go to the all-ones broadcast address on the
  // default port.
  EXPECT_EQ(logic_.GetSyncCastIpPort(), "255.255.255.255:47475");
  EXPECT_EQ(logic_.GetMonitoringCastIpPort(), "");
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kNothing);
  EXPECT_FALSE(logic_.IsMaster());
  EXPECT_FALSE(logic_.IsSyncFrameSchedule());
  EXPECT_EQ(logic_.GetSyncRecord().syncId, -1);
}

TEST_F(PlayerCommands, CommandsThatThisModuleDoesNotHandleChangeNothing) {
  struct Case {
    std::string name;
    int number;
  };
  // The number in each expected log line is the command's index in the command list. A name that
  // matches no entry exactly, such as lowercase or empty, logs −1.
  const std::vector<Case> cases = {{"STOP_CLOCK", 1},
                                   {"CREATE_RECEIVER", 2},
                                   {"CREATE_SENDER", 3},
                                   {"BROADCAST_PLAYTIME", 4},
                                   {"SET_PLAYTIME", 6},
                                   {"SET_SYNC_ID", 7},
                                   {"CLOSE_RECEIVER", 10},
                                   {"START_MONITORING", 12},
                                   {"DEBUGGER", 13},
                                   {"EVENT_TYPE", 16},
                                   {"SET_SEND_PORT", 17},
                                   {"set_port", -1},
                                   {"", -1}};
  StartSync(3, 37);
  for (const Case& c : cases) {
    // Storing a reply first shows that an unhandled command still replaces it with nothing.
    Command("START_CLOCK_WITH_SYNC_ID", "3");  // leaves a reply stored
    const Snapshot before = Take(logic_);
    clear();
    // The value holds a per-cent sign so that the log line is shown to carry it verbatim.
    Command(c.name, "v 100%");
    EXPECT_EQ(Take(logic_), before) << c.name;
    EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kNothing) << c.name;
    // The command line itself is logged before the error, so only the last line is checked.
    EXPECT_EQ(lines().back(), "[ERR]: [" + std::to_string(c.number) +
                                  "] Unknown message is delivered. Check Pacewire version. "
                                  "message: v 100%")
        << c.name;
  }
}

TEST_F(PlayerCommands, HandledCommandsChangeTheirOwnStateOnly) {
  struct Case {
    std::string name;
    std::string value;
    void (*change)(Snapshot&, const PlayTimerLogic&);
  };
  const std::vector<Case> cases = {
      {"SET_TOTAL_PLAYTIME", "15000",
       [](Snapshot& s, const PlayTimerLogic& l) {
         s.syncRecord = WireBytes(&l.GetSyncRecord().header);
         EXPECT_EQ(l.GetSyncRecord().currentPageDuration, 15000);
       }},
      {"SET_PORT", "50001",
       [](Snapshot& s, const PlayTimerLogic&) {
         s.listenPort = "50001";
         // The port change also moves the broadcast destination. It keeps the subnet of the device
         // address set by StartSync and ends in 255.
         s.castIpPort = "192.168.0.255:50001";
       }},
      {"SET_TOTAL_SCHEDULE_PLAYTIME", "60000",
       [](Snapshot& s, const PlayTimerLogic& l) {
         s.syncRecord = WireBytes(&l.GetSyncRecord().header);
         EXPECT_EQ(l.GetSyncRecord().frameScheduleDuration, 60000);
       }},
      {"PLAYER_TIMESTAMP_INFO", "12:00:00", [](Snapshot&, const PlayTimerLogic&) {}},
      {"SET_ADJUST_DURATION", "-250",
       [](Snapshot& s, const PlayTimerLogic&) { s.adjustDuration = -250; }},
      {"MOVE_PAGE_TO", "-2000",
       [](Snapshot& s, const PlayTimerLogic&) {
         // A move of −2000 shifts both start clocks 2000 ms later, so the play time computed from
         // them drops by 2000.
         s.contentStartClock += 2000;
         s.frameScheduleStartClock += 2000;
       }},
      {"SET_ELAPSED_PAGES_PLAYTIME", "30000",
       [](Snapshot& s, const PlayTimerLogic& l) {
         s.syncRecord = WireBytes(&l.GetSyncRecord().header);
         EXPECT_EQ(l.GetSyncRecord().elapsedTimeFromMaster, 30000);
       }},
  };
  for (const Case& c : cases) {
    PlayTimerLogic fresh;
    // Each case starts from a fresh object, so a command's effects are compared with a clean state
    // and not with the previous case's.
    std::swap(logic_, fresh);
    StartSync(3, 37);
    Snapshot expected = Take(logic_);
    Command(c.name, c.value);
    c.change(expected, logic_);
    EXPECT_EQ(Take(logic_), expected) << c.name;
    EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kNothing) << c.name;
  }
}

TEST_F(PlayerCommands, TotalPlaytimeLogsTheTimerAndDeviceLines) {
  StartSync(3, 37);
  logic_.SetMaster(true);
  clear();
  Command("SET_TOTAL_PLAYTIME", "15000");
  // The log shows the command with its index, then the timer line and the device line, both
  // already showing the new 15000 ms page duration.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[LOG]: [ 0: SET_TOTAL_PLAYTIME] 15000",
                "[LOG]: [Parent][SID: 3][37][0 ms], currentPageDuration = 15000 ms, "
                "elapsedTimeFromMaster = 0 ms, frameScheduleDuration = 0 ms",
                "[LOG]: [NaCl-21.0802.2] SID: 3, P(47475), IP: 37, M: true, total: 15000 ms",
            }));
}

TEST_F(PlayerCommands, ThirtyTwoBitFieldsKeepTheLow32BitsOfTheNumber) {
  struct Case {
    std::string value;
    int32_t expected;
    bool overflowLine;
  };
  // Only the low 32 bits are kept. 4294967296 is 2^32, giving 0, and 2147483648 gives INT32_MIN.
  // Parsing stops at the first non-digit, so "12abc" reads 12 and text without digits reads 0.
  // Out-of-range text saturates at the 64-bit limits and logs an overflow line: the maximum's low
  // bits are all ones (−1), and the minimum's are all zeros (0).
  const std::vector<Case> cases = {
      {"15000", 15000, false},
      {"4294967296", 0, false},
      {"2147483648", INT32_MIN, false},
      {"-2147483649", INT32_MAX, false},
      {"12abc", 12, false},
      {"abc", 0, false},
      {"", 0, false},
      {"99999999999999999999", -1, true},  // saturates at the 64-bit maximum
      {"-99999999999999999999", 0, true},  // saturates at the 64-bit minimum
  };
  const std::vector<std::pair<std::string, int32_t (*)(const PlayTimerLogic&)>> fields = {
      {"SET_TOTAL_PLAYTIME",
       [](const PlayTimerLogic& l) { return l.GetSyncRecord().currentPageDuration; }},
      {"SET_TOTAL_SCHEDULE_PLAYTIME",
       [](const PlayTimerLogic& l) { return l.GetSyncRecord().frameScheduleDuration; }},
      {"SET_ADJUST_DURATION", [](const PlayTimerLogic& l) { return l.GetAdjustDuration(); }},
  };
  for (const auto& [command, read] : fields) {
    for (const Case& c : cases) {
      clear();
      Command(command, c.value);
      EXPECT_EQ(read(logic_), c.expected) << command << " " << c.value;
      EXPECT_EQ(Contains("[ERR]: Getting value occurs overflow: " + c.value), c.overflowLine)
          << command << " " << c.value;
    }
  }
}

TEST_F(PlayerCommands, ElapsedPagesPlaytimeSaturatesWithoutAnOverflowLine) {
  // The elapsed time is a 64-bit field, so the saturated maximum is stored whole and no overflow
  // line is written.
  Command("SET_ELAPSED_PAGES_PLAYTIME", "99999999999999999999");
  EXPECT_EQ(logic_.GetSyncRecord().elapsedTimeFromMaster, LLONG_MAX);
  Command("SET_ELAPSED_PAGES_PLAYTIME", "-250");
  EXPECT_EQ(logic_.GetSyncRecord().elapsedTimeFromMaster, -250);
  for (const auto& line : lines()) EXPECT_EQ(line.find("overflow"), std::string::npos) << line;
}

TEST_F(PlayerCommands, StartClockWithSyncIdStartsTheScheduleAndAsksForTheDeviceIp) {
  struct Case {
    std::string value;
    int32_t syncId;
    bool sync;
  };
  // Only a non-negative 32-bit ID starts sync mode. 4294967295 keeps −1 in its low bits, and
  // 2147483648 becomes INT32_MIN, so both start non-sync.
  const std::vector<Case> cases = {
      {"3", 3, true},
      {"0", 0, true},
      {"abc", 0, true},
      {"4294967296", 0, true},
      {"-1", -1, false},
      {"4294967295", -1, false},
      {"2147483648", INT32_MIN, false},
  };
  for (const Case& c : cases) {
    // Leftovers of an earlier schedule, which the start clears.
    Command("SET_ELAPSED_PAGES_PLAYTIME", "777", 5);
    Command("SET_ADJUST_DURATION", "55", 5);
    logic_.GetSyncPacket(500);
    clear();
    Command("START_CLOCK_WITH_SYNC_ID", c.value, kStart);
    const PacketSyncPlay& record = logic_.GetSyncRecord();
    EXPECT_EQ(record.syncId, c.syncId) << c.value;
    EXPECT_EQ(logic_.IsSyncFrameSchedule(), c.sync) << c.value;
    EXPECT_EQ(record.playTime, 0);
    EXPECT_EQ(record.elapsedTimeFromMaster, 0);
    EXPECT_EQ(logic_.GetAdjustDuration(), 0);
    EXPECT_EQ(logic_.GetContentStartClock(), kStart);
    EXPECT_EQ(logic_.GetFrameScheduleStartClock(), kStart);
    EXPECT_EQ(lines().back(), c.sync ? "[LOG]: Sync FrameSchedule is started."
                                     : "[LOG]: Non-Sync FrameSchedule is started.")
        << c.value;
    EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kDeviceIpRequest);
  }
}

TEST_F(PlayerCommands, NegativeSyncIdMakesAParentAChildFirst) {
  StartSync(3, 37);
  logic_.SetMaster(true);
  clear();
  // The role changes before the schedule starts, as the order of the log lines shows.
  Command("START_CLOCK_WITH_SYNC_ID", "-1");
  EXPECT_FALSE(logic_.IsMaster());
  EXPECT_EQ(lines(), (std::vector<std::string>{"[LOG]: [ 8: START_CLOCK_WITH_SYNC_ID] -1",
                                               "[LOG]: Device is set to child",
                                               "[LOG]: Non-Sync FrameSchedule is started."}));
}

TEST_F(PlayerCommands, SyncIdStartKeepsTheRoleDurationsAndAddress) {
  StartSync(3, 37);
  Command("SET_TOTAL_PLAYTIME", "15000");
  logic_.SetMaster(true);
  Command("START_CLOCK_WITH_SYNC_ID", "4");
  // A non-negative start keeps the parent role, the page duration and the address number set
  // earlier.
  EXPECT_TRUE(logic_.IsMaster());
  EXPECT_EQ(logic_.GetSyncRecord().currentPageDuration, 15000);
  EXPECT_EQ(logic_.GetSyncRecord().ipLastNumber, 37);
}

TEST_F(PlayerCommands, DeviceIpSetsTheBroadcastDestinationAndTheAddressNumber) {
  Command("SET_DEVICEIP", "192.168.10.37");
  // The broadcast destination replaces the last part of the address with 255 and keeps the current
  // port. The last part, 37, becomes the address number.
  EXPECT_EQ(logic_.GetSyncCastIpPort(), "192.168.10.255:47475");
  EXPECT_EQ(logic_.GetSyncRecord().ipLastNumber, 37);
  EXPECT_FALSE(logic_.IsDeviceIpTrouble());
  EXPECT_EQ(lines().back(),
            "[LOG]: [NaCl-21.0802.2] SID: -1, P(47475), IP: 37, M: false, total: 0 ms");
}

TEST_F(PlayerCommands, NegativeDeviceIpIsTroubleAndKeepsTheBroadcastDestination) {
  Command("SET_DEVICEIP", "192.168.10.37");
  logic_.SetMaster(true);
  clear();
  // −1 marks trouble, makes a parent a child, and keeps the destination and address number from
  // the last usable address.
  Command("SET_DEVICEIP", "-1");
  EXPECT_TRUE(logic_.IsDeviceIpTrouble());
  EXPECT_FALSE(logic_.IsMaster());
  EXPECT_EQ(logic_.GetSyncCastIpPort(), "192.168.10.255:47475");
  EXPECT_EQ(logic_.GetSyncRecord().ipLastNumber, 37);
  EXPECT_EQ(logic_.GetDeviceIP(), "-1");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[LOG]: [14: SET_DEVICEIP] -1",
                                               "[LOG]: Device is set to child",
                                               "[ERR]: Trouble to get deviceIP."}));
  Command("SET_DEVICEIP", "");  // an empty text reads as 0: usable
  EXPECT_FALSE(logic_.IsDeviceIpTrouble());
}

TEST_F(PlayerCommands, ScheduleStartClockPlacesThePageAfterTheElapsedPages) {
  Command("START_CLOCK_WITH_SYNC_ID", "-1", 42);
  Command("SET_ELAPSED_PAGES_PLAYTIME", "30000");
  clear();
  // The content start is the schedule start plus the elapsed pages time: 5000 + 30000 = 35000. The
  // log shows the previous content start of 42 first. Without a wall-clock offset, the wall and
  // monotonic clocks agree.
  Command("SET_SCHEDULE_START_CLOCK", "5000");
  EXPECT_EQ(lines().back(), "[LOG]: curClock: 42 -> 35000(5000)");
  EXPECT_EQ(logic_.GetContentStartClock(), 35000);
  EXPECT_EQ(logic_.GetFrameScheduleStartClock(), 5000);
}

// The page gives a time of day; the schedule runs on the monotonic clock, to
// which a step of the system time afterwards makes no difference.
TEST_F(PlayerCommands, ScheduleStartClockIsAWallClockTimeTakenOverToTheMonotonicClock) {
  constexpr int64_t kWallAtStart = 1'767'225'600'000;
  wallAhead_ = kWallAtStart - kStart;
  Command("START_CLOCK_WITH_SYNC_ID", "-1");
  Command("SET_TOTAL_PLAYTIME", "100000");
  Command("SET_ELAPSED_PAGES_PLAYTIME", "30000");
  clear();
  // The wall time kWallAtStart − 40000 becomes kStart − 40000 on the monotonic clock. Adding 30000
  // of elapsed time gives a content start of kStart − 10000, so the tick at kStart + 100 reports
  // 100 + 10000 = 10100.
  Command("SET_SCHEDULE_START_CLOCK", std::to_string(kWallAtStart - 40000));
  EXPECT_EQ(lines().back(), "[LOG]: curClock: " + std::to_string(kWallAtStart) + " -> " +
                                std::to_string(kWallAtStart - 10000) + "(" +
                                std::to_string(kWallAtStart - 40000) + ")");
  EXPECT_EQ(logic_.GetContentStartClock(), kStart - 10000);
  EXPECT_EQ(logic_.GetFrameScheduleStartClock(), kStart - 40000);
  EXPECT_EQ(Tick(kStart + 100), PlayTime(10100, 30000));
}

// Numbers at the 64-bit limits are logged as overflows and used; the clock
// arithmetic wraps around instead of overflowing.
TEST_F(PlayerCommands, ClockCommandsAtThe64BitLimitsWrapAround) {
  Command("START_CLOCK_WITH_SYNC_ID", "-1", kStart);
  // A move adds the negated value. Negating LLONG_MIN wraps to LLONG_MIN itself, so both start
  // clocks become kStart + LLONG_MIN.
  Command("MOVE_PAGE_TO", "-9223372036854775808");
  EXPECT_TRUE(Contains("[ERR]: Getting value occurs overflow: -9223372036854775808"));
  EXPECT_EQ(logic_.GetContentStartClock(), kStart + LLONG_MIN);
  EXPECT_EQ(logic_.GetFrameScheduleStartClock(), kStart + LLONG_MIN);
  logic_.GetSyncPacket(kStart);  // now minus that start wraps as well
  // kStart − (kStart + LLONG_MIN) wraps back to LLONG_MIN.
  EXPECT_EQ(logic_.GetSyncRecord().playTime, LLONG_MIN);

  Command("SET_ELAPSED_PAGES_PLAYTIME", "30000");
  clear();
  // LLONG_MAX + 30000 wraps to LLONG_MIN + 29999, the value in the log line and the new content
  // start.
  Command("SET_SCHEDULE_START_CLOCK", "9223372036854775807");
  EXPECT_EQ(lines().back(), "[LOG]: curClock: " + std::to_string(kStart + LLONG_MIN) +
                                " -> -9223372036854745809(9223372036854775807)");
  EXPECT_EQ(logic_.GetContentStartClock(), LLONG_MIN + 29999);
  logic_.GetSyncPacket(kStart);
}

TEST_F(PlayerCommands, MessageThatIsNotADictionaryRepeatsThePreviousReply) {
  Command("START_CLOCK_WITH_SYNC_ID", "3");
  clear();
  // A string is not a dictionary. The command line logs an empty name with index −1, and the reply
  // from the previous message stays stored.
  logic_.LoadMessage(pp::Var("hello"), kStart, kStart);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[LOG]: [-1: ] ",
                "[ERR]: NaCl message type should be pp::VarDictionary\n\t getting MSG: hello",
            }));
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kDeviceIpRequest);

  for (const pp::Var& other :
       {pp::Var(5), pp::Var(true), pp::Var(pp::Var::Null()), pp::Var(), pp::Var(pp::VarArray())}) {
    clear();
    logic_.LoadMessage(other, kStart, kStart);
    EXPECT_EQ(lines().back(),
              "[ERR]: NaCl message type should be pp::VarDictionary\n\t getting MSG: ");
  }
  EXPECT_EQ(Entries(logic_.GetMessageToPlayerAfterLoadMessage()), kDeviceIpRequest);
}

TEST_F(PlayerCommands, PageTextWithPerCentSignsIsNeverAFormat) {
  clear();
  // Printing the text as a format would consume arguments. The line must show the three specifiers
  // exactly as received.
  logic_.LoadMessage(pp::Var("%s%s%n"), kStart, kStart);
  EXPECT_EQ(lines().back(),
            "[ERR]: NaCl message type should be pp::VarDictionary\n\t getting MSG: %s%s%n");
}

}  // namespace
}  // namespace pacewire::testing
