// pacewire-chaos's command line, and the replay command it prints.
#include "tools/chaos/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace chaos {
namespace {

using ::testing::HasSubstr;

TEST(ChaosCommandLine, DefaultsRunAHundredSeedsFromOne) {
  const CommandLine command = ParseCommandLine({});
  // The streamed text is only evaluated when the assertion fails, which is when parsing stopped
  // and `exit` holds its message.
  ASSERT_TRUE(command.runs()) << command.exit->text;
  EXPECT_EQ(command.options.first_seed, 1u);
  EXPECT_EQ(command.options.seeds, 100u);
  EXPECT_EQ(command.options.plan.quiet_phase_us, 30 * sim::kSecondUs);
  EXPECT_FALSE(command.options.json);
  EXPECT_FALSE(command.options.churn);
}

// The seed is read as hexadecimal here, so 0x2a gives 42, and a seed given alone means a campaign
// of exactly one seed.
TEST(ChaosCommandLine, ASeedAloneReplaysIt) {
  const CommandLine command = ParseCommandLine({"--seed", "0x2a", "--json"});
  ASSERT_TRUE(command.runs()) << command.exit->text;
  EXPECT_EQ(command.options.first_seed, 42u);
  EXPECT_EQ(command.options.seeds, 1u);
  EXPECT_TRUE(command.options.json);
}

TEST(ChaosCommandLine, ARangeOfSeeds) {
  const CommandLine command = ParseCommandLine({"--seeds", "5000", "--first-seed", "77"});
  ASSERT_TRUE(command.runs()) << command.exit->text;
  EXPECT_EQ(command.options.first_seed, 77u);
  EXPECT_EQ(command.options.seeds, 5000u);
}

// A soak keeps its own seed, and the replay command writes that seed back in hex (7 becomes 0x7)
// with no --json, since output format does not change the run.
TEST(ChaosCommandLine, ASoakOfSomeHoursWithItsSeed) {
  const CommandLine command = ParseCommandLine({"--soak", "24", "--seed", "7", "--json"});
  ASSERT_TRUE(command.runs()) << command.exit->text;
  EXPECT_EQ(command.options.soak_hours, 24);
  EXPECT_EQ(command.options.first_seed, 7u);
  EXPECT_EQ(ReplayCommand(7, command.options), "pacewire-chaos --soak 24 --seed 0x7");
}

// --help is an exit with status 0 rather than a run, and its text must name every option and the
// reliability document.
TEST(ChaosCommandLine, HelpNamesTheOptionsAndTheDerivation) {
  const CommandLine command = ParseCommandLine({"--help"});
  ASSERT_FALSE(command.runs());
  EXPECT_EQ(command.exit->status, 0);
  for (const char* part : {"--seeds", "--first-seed", "--seed", "--json", "--churn", "--soak",
                           "--quiet-phase", "docs/RELIABILITY.md"}) {
    EXPECT_THAT(command.exit->text, HasSubstr(part));
  }
}

class ChaosCommandLineRefuses : public ::testing::TestWithParam<std::vector<std::string>> {};

// Each argument list below must be refused with status 2 and a message: a seed combined with a
// range, a zero or non-numeric count, a quiet phase written as 5s, an unknown or excluded option,
// a zero soak, or a soak with --seeds or --churn.
TEST_P(ChaosCommandLineRefuses, WithStatusTwo) {
  const CommandLine command = ParseCommandLine(GetParam());
  ASSERT_FALSE(command.runs());
  EXPECT_EQ(command.exit->status, 2);
  EXPECT_FALSE(command.exit->text.empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, ChaosCommandLineRefuses,
                         ::testing::Values(std::vector<std::string>{"--seed", "3", "--seeds", "10"},
                                           std::vector<std::string>{"--seed", "3", "--first-seed",
                                                                    "10"},
                                           std::vector<std::string>{"--seeds", "0"},
                                           std::vector<std::string>{"--seeds", "many"},
                                           std::vector<std::string>{"--quiet-phase", "5s"},
                                           std::vector<std::string>{"--trace", "/tmp/x"},
                                           std::vector<std::string>{"--soak", "0"},
                                           std::vector<std::string>{"--soak", "2", "--seeds", "5"},
                                           std::vector<std::string>{"--soak", "2", "--churn"},
                                           std::vector<std::string>{"--no-such-option"}));

// Only settings that alter the run are appended: a non-default quiet phase adds --quiet-phase 45s,
// and resetting it to PlanSettings' default removes it again, leaving --churn ahead of --seed.
TEST(ChaosReplayCommand, CarriesWhatChangesTheRun) {
  CampaignOptions options;
  EXPECT_EQ(ReplayCommand(0x2a, options), "pacewire-chaos --seed 0x2a");
  options.plan.quiet_phase_us = 45 * sim::kSecondUs;
  EXPECT_EQ(ReplayCommand(0x2a, options), "pacewire-chaos --seed 0x2a --quiet-phase 45s");
  options.churn = true;
  options.plan.quiet_phase_us = PlanSettings{}.quiet_phase_us;
  EXPECT_EQ(ReplayCommand(7, options), "pacewire-chaos --churn --seed 0x7");
}

// Round trip: the printed command, split on spaces after the program name and parsed again, must
// give back seed 0xfeed as a single seed and the 12.5 s quiet phase.
TEST(ChaosReplayCommand, ParsesBackToTheSameSeedAndSettings) {
  CampaignOptions options;
  options.plan.quiet_phase_us = 12500 * sim::kMillisecondUs;
  const std::string command = ReplayCommand(0xfeedULL, options);
  std::vector<std::string> arguments;
  // Starting after the first space skips the program name; at the last word `find` returns npos,
  // which `min` clamps to the string's size, so the final argument is taken whole and the loop
  // ends.
  for (size_t begin = command.find(' ') + 1; begin < command.size();) {
    const size_t end = std::min(command.find(' ', begin), command.size());
    arguments.push_back(command.substr(begin, end - begin));
    begin = end + 1;
  }
  const CommandLine parsed = ParseCommandLine(arguments);
  ASSERT_TRUE(parsed.runs()) << parsed.exit->text;
  EXPECT_EQ(parsed.options.first_seed, 0xfeedu);
  EXPECT_EQ(parsed.options.seeds, 1u);
  EXPECT_EQ(parsed.options.plan.quiet_phase_us, 12500 * sim::kMillisecondUs);
}

}  // namespace
}  // namespace chaos
