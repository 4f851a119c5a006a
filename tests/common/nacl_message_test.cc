/*
 * Tests the command table of NaClMessage and how GetMessageType logs what it parses. The first two
 * tests pin every command name to its number, both through ParseCommandEnum and through
 * kCommandNames, and check that each command named in the hand-kept fuzz dictionary is one the
 * table knows. The remaining tests use LoggedPageTest to capture the lines posted to the page
 * while GetMessageType reads a dictionary holding a "key" and a "value". They cover the number and
 * name each line shows, the one command that is never logged, the cut at the line's length limit,
 * and values that contain percent signs.
 */
#include "common/nacl_message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "page_fixture.h"

namespace {

// Builds the shape GetMessageType reads, with the command under "key" and its argument under
// "value"; either may be any Var, so cases can pass a key or value of the wrong type.
pp::VarDictionary Envelope(const pp::Var& key, const pp::Var& value) {
  pp::VarDictionary message;
  message.Set("key", key);
  message.Set("value", value);
  return message;
}

TEST(NaClMessage, EveryNameHasItsFixedNumber) {
  // The numbers show in log lines posted to the page: each is fixed.
  const std::vector<std::pair<std::string, int>> documented = {{"SET_TOTAL_PLAYTIME", 0},
                                                               {"STOP_CLOCK", 1},
                                                               {"CREATE_RECEIVER", 2},
                                                               {"CREATE_SENDER", 3},
                                                               {"BROADCAST_PLAYTIME", 4},
                                                               {"SET_PORT", 5},
                                                               {"SET_PLAYTIME", 6},
                                                               {"SET_SYNC_ID", 7},
                                                               {"START_CLOCK_WITH_SYNC_ID", 8},
                                                               {"SET_TOTAL_SCHEDULE_PLAYTIME", 9},
                                                               {"CLOSE_RECEIVER", 10},
                                                               {"PLAYER_TIMESTAMP_INFO", 11},
                                                               {"START_MONITORING", 12},
                                                               {"DEBUGGER", 13},
                                                               {"SET_DEVICEIP", 14},
                                                               {"SET_ADJUST_DURATION", 15},
                                                               {"EVENT_TYPE", 16},
                                                               {"SET_SEND_PORT", 17},
                                                               {"MOVE_PAGE_TO", 18},
                                                               {"SET_SCHEDULE_START_CLOCK", 19},
                                                               {"SET_ELAPSED_PAGES_PLAYTIME", 20}};
  // A default-constructed NaClMessage is enough for lookups, and the same table serves every name
  // below.
  const NaClMessage table;
  for (const auto& [name, number] : documented) {
    EXPECT_EQ(table.ParseCommandEnum(name), number) << name;
    // The check runs both ways: the name gives the number, and the number indexes kCommandNames
    // back to the name.
    EXPECT_EQ(kCommandNames.at(static_cast<size_t>(number)), name);
  }
  // An equal size means the table holds no name beyond the 21 listed here.
  EXPECT_EQ(kCommandNames.size(), documented.size());
  // Lookup is exact: lower case, a trailing space, the empty string and an unknown name all give
  // -1.
  for (const char* unknown : {"set_port", "SET_PORT ", "", "UNKNOWN"}) {
    EXPECT_EQ(table.ParseCommandEnum(unknown), -1) << unknown;
  }
}

// The page-channel fuzzer's dictionary is kept by hand; the command names in
// it (as JSON strings) must be the table's, or the fuzzer tries names no page sends.
TEST(NaClMessage, FuzzDictionaryNamesOnlyCommandsOfTheTable) {
  // PW_FUZZ_DICT_DIR is pasted onto the string literal, so it must expand to a string literal
  // naming the directory.
  std::ifstream dictionary(PW_FUZZ_DICT_DIR "/page_channel.dict");
  ASSERT_TRUE(dictionary);
  // Matches only a whole line that is a dictionary entry holding a JSON string, an escaped quote,
  // upper-case letters or underscores, then an escaped quote; lines of any other shape are
  // skipped.
  const std::regex quoted_command(R"re(^"\\"([A-Z_]+)\\""$)re");
  int commands = 0;
  for (std::string line; std::getline(dictionary, line);) {
    std::smatch name;
    if (!std::regex_match(line, name, quoted_command)) continue;
    ++commands;
    EXPECT_NE(NaClMessage().ParseCommandEnum(name[1]), kUnknownCommand) << line;
  }
  // If no line matched, for example because the dictionary's format changed, the loop above would
  // pass without checking anything.
  EXPECT_GT(commands, 0);
}

using GetMessageTypeTest = LoggedPageTest;

// The number is padded to two columns, as in "[ 5:", and the name is shown only when the key is a
// string. A key of another type gives -1 with an empty name, and a value that is not a string
// leaves nothing after the bracket. A message that is not a dictionary gives -1 with both parts
// empty.
TEST_F(GetMessageTypeTest, LogsNumberNameAndValue) {
  struct Case {
    pp::Var message;
    int number;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Envelope("SET_PORT", "47475"), 5, "[LOG]: [ 5: SET_PORT] 47475"},
      {Envelope("SET_ELAPSED_PAGES_PLAYTIME", ""), 20, "[LOG]: [20: SET_ELAPSED_PAGES_PLAYTIME] "},
      {Envelope("set_port", "47475"), -1, "[LOG]: [-1: set_port] 47475"},
      {Envelope(pp::Var(), "v"), -1, "[LOG]: [-1: ] v"},
      {Envelope(pp::Var(int32_t{5}), "v"), -1, "[LOG]: [-1: ] v"},
      {Envelope("SET_PORT", pp::Var(int32_t{47475})), 5, "[LOG]: [ 5: SET_PORT] "},
      {pp::Var("SET_PORT"), -1, "[LOG]: [-1: ] "},
      {pp::Var(int32_t{8}), -1, "[LOG]: [-1: ] "},
      {pp::Var(true), -1, "[LOG]: [-1: ] "},
      {pp::VarArray(), -1, "[LOG]: [-1: ] "},
  };
  for (const auto& c : cases) {
    // Drops the line of the previous case, so that each case sees exactly its own one line.
    clear();
    EXPECT_EQ(GetMessageType(pp::VarDictionary(c.message)), c.number) << c.message.DebugString();
    EXPECT_EQ(lines(), std::vector<std::string>{c.line}) << c.message.DebugString();
  }
}

TEST_F(GetMessageTypeTest, TimeStampCommandIsNeverLogged) {
  // PLAYER_TIMESTAMP_INFO still parses to its number 11, but it posts no line.
  EXPECT_EQ(GetMessageType(Envelope("PLAYER_TIMESTAMP_INFO", "2026-12-11 12:00:00")), 11);
  EXPECT_TRUE(lines().empty());
}

TEST_F(GetMessageTypeTest, LongValueIsCutWithTheLine) {
  GetMessageType(Envelope("EVENT_TYPE", std::string(400, 'v')));
  ASSERT_EQ(lines().size(), 1u);
  // A 400-character value cuts the whole line, prefix included, to 255 characters; the limit
  // applies to the line and not to the value.
  EXPECT_EQ(lines()[0].size(), 255u);
}

TEST_F(GetMessageTypeTest, PercentSignsInValuesAreNotFormats) {
  // The value is printed as text and not used as a format: "%s%n%d" comes out literally.
  GetMessageType(Envelope("EVENT_TYPE", "%s%n%d"));
  EXPECT_EQ(lines(), std::vector<std::string>{"[LOG]: [16: EVENT_TYPE] %s%n%d"});
}

}  // namespace
