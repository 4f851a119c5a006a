#include "tools/lansim/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lansim {
namespace {

using ::testing::HasSubstr;

// Handed to every parse as the environment's seed; with no `--seed` given, the scenario keeps
// exactly this value.
constexpr uint64_t kEnvironmentSeed = 77;

// Takes the vector by value so that each test can pass a braced list directly.
CommandLine Parse(std::vector<std::string> arguments) {
  return ParseCommandLine(arguments, kEnvironmentSeed);
}

TEST(LansimCommandLine, DefaultsAreSixDevicesInOneGroupForAMinute) {
  const CommandLine line = Parse({});
  // `exit` is only dereferenced in the failure message, which is printed only when `runs()` is
  // false.
  ASSERT_TRUE(line.runs()) << line.exit->text;
  const ScenarioOptions& scenario = line.options.scenario;
  EXPECT_EQ(scenario.device_count(), 6u);
  ASSERT_EQ(scenario.groups.size(), 1u);
  EXPECT_EQ(scenario.groups[0].sync_id, 1);
  EXPECT_EQ(scenario.duration_us, 60 * sim::kSecondUs);
  // The default schedule is three pages of 10 s, 15 s and 5 s.
  EXPECT_EQ(scenario.schedule_ms, (std::vector<int64_t>{10000, 15000, 5000}));
  EXPECT_EQ(scenario.seed, kEnvironmentSeed);
  EXPECT_EQ(scenario.delay_us, 200);
  EXPECT_FALSE(line.options.json);
}

TEST(LansimCommandLine, ReadsAFullScenario) {
  // Worked values: "1.5m" gives 90 s, "0x2A" gives seed 42, "--delay-ms 1.5" gives 1500 us and
  // "5%" gives a loss of 0.05. "--reorder 0" is accepted, "--json" and "-q" take no value, and
  // "--plot" takes the next argument as its file.
  const CommandLine line = Parse({"--devices",    "7",
                                  "--groups",     "2",
                                  "--duration",   "1.5m",
                                  "--schedule",   "4000,6000",
                                  "--seed",       "0x2A",
                                  "--delay-ms",   "1.5",
                                  "--jitter-ms",  "3",
                                  "--loss",       "5%",
                                  "--duplicate",  "0.01",
                                  "--reorder",    "0",
                                  "--partition",  "10s-20s:1-3",
                                  "--partition",  "30s-31s:1,10.0.0.2|7",
                                  "--restart",    "6@30s+2s",
                                  "--restart",    "10.0.0.1@40s",
                                  "--clock-step", "2@15s:-500ms",
                                  "--drift-ppm",  "12.5",
                                  "--json",       "--plot",
                                  "out.svg",      "-q"});
  ASSERT_TRUE(line.runs()) << line.exit->text;
  const ScenarioOptions& scenario = line.options.scenario;
  // Seven devices in two groups: the first group takes the odd one.
  ASSERT_EQ(scenario.groups.size(), 2u);
  // Seven devices split over two groups give 4 and 3, and the groups' sync ids count up from 1.
  EXPECT_EQ(scenario.groups[0].devices, 4u);
  EXPECT_EQ(scenario.groups[1].devices, 3u);
  EXPECT_EQ(scenario.groups[1].sync_id, 2);
  EXPECT_EQ(scenario.duration_us, 90 * sim::kSecondUs);
  EXPECT_EQ(scenario.seed, 42u);
  EXPECT_EQ(scenario.delay_us, 1500);
  EXPECT_EQ(scenario.jitter_us, 3000);
  EXPECT_DOUBLE_EQ(scenario.loss, 0.05);
  EXPECT_DOUBLE_EQ(scenario.duplicate, 0.01);
  EXPECT_DOUBLE_EQ(scenario.drift_ppm, 12.5);

  using Addresses = std::vector<std::string>;
  const scenario::FaultTimeline& faults = scenario.faults;
  ASSERT_EQ(faults.partitions.size(), 2u);
  EXPECT_EQ(faults.partitions[0].from_us, 10 * sim::kSecondUs);
  EXPECT_EQ(faults.partitions[0].heal_us, 20 * sim::kSecondUs);
  EXPECT_EQ(faults.partitions[0].side_a, (Addresses{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_TRUE(faults.partitions[0].side_b.empty()) << "one side alone: against all others";
  // Host numbers and addresses can be mixed on one side, and "|" separates side A from side B.
  EXPECT_EQ(faults.partitions[1].side_a, (Addresses{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(faults.partitions[1].side_b, (Addresses{"10.0.0.7"}));

  ASSERT_EQ(faults.restarts.size(), 2u);
  EXPECT_EQ(faults.restarts[0].address, "10.0.0.6");
  EXPECT_EQ(faults.restarts[0].at_us, 30 * sim::kSecondUs);
  EXPECT_EQ(faults.restarts[0].down_us, 2 * sim::kSecondUs);
  EXPECT_EQ(faults.restarts[1].address, "10.0.0.1");
  EXPECT_EQ(faults.restarts[1].down_us, 0);
  ASSERT_EQ(faults.clock_steps.size(), 1u);
  EXPECT_EQ(faults.clock_steps[0].address, "10.0.0.2");
  EXPECT_EQ(faults.clock_steps[0].delta_us, -500 * sim::kMillisecondUs);

  EXPECT_TRUE(line.options.json);
  EXPECT_TRUE(line.options.quiet);
  EXPECT_EQ(line.options.plot_file, "out.svg");
}

TEST(LansimCommandLine, NamedGroupsKeepTheirSyncIdsAndOrder) {
  // Explicit "--group SID:COUNT" keeps the given order, allows sync id 0, and the device count is
  // the sum of the counts, here 2 + 3 = 5.
  const CommandLine line = Parse({"--group", "7:2", "--group", "0:3"});
  ASSERT_TRUE(line.runs()) << line.exit->text;
  ASSERT_EQ(line.options.scenario.groups.size(), 2u);
  EXPECT_EQ(line.options.scenario.groups[0].sync_id, 7);
  EXPECT_EQ(line.options.scenario.groups[1].sync_id, 0);
  EXPECT_EQ(line.options.scenario.device_count(), 5u);
}

TEST(LansimCommandLine, HelpDescribesTheOptionsAndSucceeds) {
  const CommandLine line = Parse({"--help"});
  ASSERT_FALSE(line.runs());
  EXPECT_EQ(line.exit->status, 0);
  EXPECT_THAT(line.exit->text, HasSubstr("--partition"));
  EXPECT_THAT(line.exit->text, HasSubstr("--restart"));
}

TEST(LansimCommandLine, BadArgumentsGiveOneLineAndStatusTwo) {
  // Each case pairs the arguments with a piece the message must contain. "3@60s" and "90s-99s:1"
  // lie at or past the default 60 s run. "1-6" puts all six default devices on one side. "--json
  // yes" leaves "yes" as a stray argument.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "--bogus"},
      {{"stray"}, "stray"},
      {{"--devices", "0"}, "--devices"},
      {{"--devices", "1025"}, "--devices"},
      {{"--devices", "300"}, "one /24"},
      {{"--devices", "1000", "--groups", "3"}, "one /24"},
      {{"--group", "1:255"}, "SID:COUNT"},
      {{"--devices", "six"}, "--devices"},
      {{"--devices", "2", "--groups", "3"}, "--groups"},
      {{"--group", "1:3", "--groups", "2"}, "together"},
      {{"--group", "1:3", "--group", "1:2"}, "twice"},
      {{"--group", "-1:3"}, "SID:COUNT"},
      {{"--group", "1:0"}, "SID:COUNT"},
      {{"--group", "1:2", "--devices", "3"}, "differs"},
      {{"--duration", "0s"}, "--duration"},
      {{"--duration", "10 s"}, "--duration"},
      {{"--duration", "-5s"}, "sign"},
      {{"--duration", "5h"}, "unit"},
      {{"--schedule", "1000,,2000"}, "--schedule"},
      {{"--schedule", "0"}, "--schedule"},
      {{"--schedule", "2000000000,2000000000"}, "longer"},
      {{"--seed", "0xZZ"}, "--seed"},
      {{"--seed", "-1"}, "--seed"},
      {{"--loss", "1.5"}, "--loss"},
      {{"--loss", "150%"}, "--loss"},
      {{"--delay-ms", "-1"}, "--delay-ms"},
      {{"--drift-ppm", "lots"}, "--drift-ppm"},
      {{"--partition", "10s-20s"}, "START-END"},
      {{"--partition", "20s-10s:1"}, "before it starts"},
      {{"--partition", "10s-20s:1-6"}, "no device on the other side"},
      {{"--partition", "10s-20s:1,2|2,3"}, "both sides"},
      {{"--partition", "10s-20s:1,1"}, "twice"},
      {{"--partition", "10s-20s:1|2|3"}, "more than two"},
      {{"--partition", "10s-20s:7"}, "device '7'"},
      {{"--partition", "90s-99s:1"}, "end of the run"},
      {{"--restart", "3"}, "DEVICE@TIME"},
      {{"--restart", "0@10s"}, "device '0'"},
      {{"--restart", "10.0.0.9@10s"}, "device"},
      {{"--restart", "3@10s+x"}, "--restart"},
      {{"--restart", "3@60s"}, "end of the run"},
      {{"--clock-step", "2@15s"}, "DEVICE@TIME:DELTA"},
      {{"--clock-step", "2@15s:fast"}, "--clock-step"},
      {{"--json", "yes"}, "yes"},
  };
  for (const auto& [arguments, mentioned] : cases) {
    const CommandLine line = Parse(arguments);
    std::string shown;
    // The arguments are joined with spaces only to label failures.
    for (const auto& argument : arguments) shown += argument + " ";
    ASSERT_FALSE(line.runs()) << shown;
    EXPECT_EQ(line.exit->status, 2) << shown;
    EXPECT_THAT(line.exit->text, HasSubstr(mentioned)) << shown;
    // The message must fit on one line: any newline in it fails the case.
    EXPECT_EQ(line.exit->text.find('\n'), std::string::npos) << shown << ": " << line.exit->text;
  }
}

}  // namespace
}  // namespace lansim
