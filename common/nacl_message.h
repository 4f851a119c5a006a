// The page-message envelope ({"key": command name, "value": argument text}) and
// the command table shared by both modules.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/var.h"

// Command numbers. The values are fixed: they appear in log lines posted to the page.
enum NaClCommand : int32_t {
  kUnknownCommand = -1,
  SET_TOTAL_PLAYTIME = 0,
  STOP_CLOCK = 1,
  CREATE_RECEIVER = 2,
  CREATE_SENDER = 3,
  BROADCAST_PLAYTIME = 4,
  SET_PORT = 5,
  SET_PLAYTIME = 6,
  SET_SYNC_ID = 7,
  START_CLOCK_WITH_SYNC_ID = 8,
  SET_TOTAL_SCHEDULE_PLAYTIME = 9,
  CLOSE_RECEIVER = 10,
  PLAYER_TIMESTAMP_INFO = 11,
  START_MONITORING = 12,
  DEBUGGER = 13,
  SET_DEVICEIP = 14,
  SET_ADJUST_DURATION = 15,
  EVENT_TYPE = 16,
  SET_SEND_PORT = 17,
  MOVE_PAGE_TO = 18,
  SET_SCHEDULE_START_CLOCK = 19,
  SET_ELAPSED_PAGES_PLAYTIME = 20,
};

inline constexpr int32_t kCommandCount = SET_ELAPSED_PAGES_PLAYTIME + 1;

// The name of every command, at its number: the one list of the names, read
// by the envelope's table and by the fuzzers.
inline constexpr std::array<std::string_view, kCommandCount> kCommandNames = {
    "SET_TOTAL_PLAYTIME",
    "STOP_CLOCK",
    "CREATE_RECEIVER",
    "CREATE_SENDER",
    "BROADCAST_PLAYTIME",
    "SET_PORT",
    "SET_PLAYTIME",
    "SET_SYNC_ID",
    "START_CLOCK_WITH_SYNC_ID",
    "SET_TOTAL_SCHEDULE_PLAYTIME",
    "CLOSE_RECEIVER",
    "PLAYER_TIMESTAMP_INFO",
    "START_MONITORING",
    "DEBUGGER",
    "SET_DEVICEIP",
    "SET_ADJUST_DURATION",
    "EVENT_TYPE",
    "SET_SEND_PORT",
    "MOVE_PAGE_TO",
    "SET_SCHEDULE_START_CLOCK",
    "SET_ELAPSED_PAGES_PLAYTIME",
};
static_assert(std::none_of(kCommandNames.begin(), kCommandNames.end(),
                           [](std::string_view name) { return name.empty(); }),
              "every command number has its name");

// The table of page-message commands: each name of kCommandNames with its number.
class NaClMessage {
 public:
  NaClMessage();
  ~NaClMessage();
  // The number of `name` (exact, case-sensitive), or -1 when it is not in the table.
  int ParseCommandEnum(const std::string& name) const;

 private:
  std::map<std::string, int32_t> commands_;
};

// The text of entry `key` of a page message; empty when the message is not a
// dictionary, the entry is missing or it is not text.
std::string GetMessageText(const pp::Var& message, const std::string& key);

// The command number of a page message, with its "[%2d: %s] %s" log line
// (every command but PLAYER_TIMESTAMP_INFO is logged).
int GetMessageType(pp::VarDictionary message);
