// The one catch ladder: what a command line comes to, run or early exit, for
// every way CLI11 and a tool's own checks can end it; and the one line an
// error becomes.
#include "tools/common/parse_arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/tool_exit.h"
#include "tools/common/value_parsers.h"

namespace tool_kit {
namespace {

using ::testing::HasSubstr;

struct ToyOptions {
  uint64_t count = 1;
  std::vector<std::string> words;
  bool shout = false;
};

// A tool with an option checked after CLI11 is done, positional words and a
// subcommand with a help of its own.
ParseOutcome<ToyOptions> ParseToy(const std::vector<std::string>& arguments) {
  ParseOutcome<ToyOptions> outcome;
  CLI::App app("toy: says words", "toy");
  std::string count_text;
  CLI::Option* count = app.add_option("--count", count_text, "How often, 1 to 9");
  app.add_option("WORD", outcome.options.words, "What to say");
  CLI::App* shout = app.add_subcommand("shout", "Say it loud");
  shout->footer("Shouting wakes the neighbours.");
  outcome.exit = ParseArguments(app, arguments, [&] {
    outcome.options.shout = shout->parsed();
    if (count->count() > 0) {
      outcome.options.count =
          ForOption("--count", [&] { return ParseWholeNumber(count_text, 1, 9); });
    }
  });
  return outcome;
}

TEST(ParseArguments, RunsWithWhatTheArgumentsSayInTheirOrder) {
  const auto outcome = ParseToy({"--count", "3", "good", "morning"});
  ASSERT_TRUE(outcome.runs()) << outcome.exit->text;
  EXPECT_EQ(outcome.options.count, 3u);
  EXPECT_EQ(outcome.options.words, (std::vector<std::string>{"good", "morning"}));
  EXPECT_FALSE(outcome.options.shout);
  EXPECT_TRUE(ParseToy({"shout"}).options.shout);
}

TEST(ParseArguments, EndsEarlyWithTheStatusAndTextOfEachWayOut) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string text;  // a part of the exit's text
  };
  const std::vector<Case> cases = {
      {{"--help"}, kExitSuccess, "toy: says words"},
      {{"shout", "--help"}, kExitSuccess, "Shouting wakes the neighbours."},
      {{"--version"}, kExitSuccess, "toy " PW_PROJECT_VERSION},
      {{"good", "--version"}, kExitSuccess, "toy " PW_PROJECT_VERSION},
      {{"--count", "12"}, kExitBadArgument, "--count: '12' is not a whole number from 1 to 9"},
      {{"--count"}, kExitBadArgument, "--count"},
      {{"--bogus"}, kExitBadArgument, "--bogus"},
      {{"shout", "--bogus"}, kExitBadArgument, "--bogus"},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.arguments);
    const auto outcome = ParseToy(c.arguments);
    ASSERT_FALSE(outcome.runs()) << shown;
    EXPECT_EQ(outcome.exit->status, c.status) << shown;
    EXPECT_THAT(outcome.exit->text, HasSubstr(c.text)) << shown;
  }
}

TEST(BadArgumentLine, IsOneLineWhateverBreaksTheMessageHas) {
  EXPECT_EQ(BadArgumentLine("toy", "--count: '12' is bad"),
            "toy: --count: '12' is bad (see --help)\n");
  EXPECT_EQ(BadArgumentLine("toy", "first\nsecond\n"), "toy: first second (see --help)\n");
}

}  // namespace
}  // namespace tool_kit
