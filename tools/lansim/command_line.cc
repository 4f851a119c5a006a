/*
 * Parses lansim's command line with CLI11 into a CommandLine. Every option is first bound to a
 * string; the callback given to ParseArguments then converts and checks them in order. Groups come
 * first, because the device addresses that the faults name follow from them. Duration comes before
 * the faults, whose start times must fall within it. Each conversion runs inside ForOption so that
 * a bad value is reported with its option's name, and MakeGroups throws UsageError itself.
 */
#include "tools/lansim/command_line.h"

#include <CLI/CLI.hpp>
#include <optional>
#include <set>

#include "tools/common/parse_arguments.h"
#include "tools/common/value_parsers.h"
#include "tools/lansim/value_parsers.h"

namespace lansim {
namespace {

using tool_kit::ForOption;
using tool_kit::UsageError;

constexpr char kDescription[] =
    "lansim: runs Pacewire devices with reference player pages on a simulated LAN, in virtual\n"
    "time, and reports how each sync group elected its parent and how closely the pages\n"
    "agree on the play position. The same seed and options give the same report.";

constexpr char kFooter[] =
    "Formats:\n"
    "  TIME       a number with a unit: us, ms, s or m (250ms, 1.5s, 2m); a bare number is s\n"
    "  DEVICE     1..N or the address: device k is 10.0.0.k; beyond 254 devices, groups go on\n"
    "             to 10.0.1.1, 10.0.2.1, ... (a group keeps to one /24: its parent broadcasts\n"
    "             there), all on one Ethernet segment\n"
    "  P          a probability: 0.05 or 5%\n"
    "  --partition 10s-20s:1,2,3|4,5,6   no datagram passes between 1-3 and 4-6 from 10 s to\n"
    "             20 s; sides are lists of devices and ranges (1-3); one side alone means\n"
    "             'against every other device'\n"
    "  --restart 3@20s+2s    device 3's instance is destroyed at 20 s, a new one starts 2 s later\n"
    "  --clock-step 2@15s:-500ms   device 2's wall clock is set back 500 ms at 15 s\n"
    "\n"
    "Spread: every 100 ms of virtual time after a group has settled (exactly one parent,\n"
    "held at least 1 s), the largest difference between its pages' schedule positions,\n"
    "each the position last told to the page plus the time since. Devices that are down, or\n"
    "whose module has told them nothing since it started, do not count.\n"
    "\n"
    "Exit status: 0 after a run, 2 on a bad argument, 1 when a file cannot be written.";

// A number of devices or groups.
size_t DeviceCount(std::string_view option, const std::string& text) {
  // The same bounds, 1 to kMaxDevices, apply to both device and group counts.
  return static_cast<size_t>(
      ForOption(option, [&] { return tool_kit::ParseWholeNumber(text, 1, kMaxDevices); }));
}

std::vector<GroupOptions> MakeGroups(const std::optional<std::string>& devices_text,
                                     const std::optional<std::string>& groups_text,
                                     const std::vector<std::string>& group_texts) {
  // Explicit --group options decide the groups; --groups is refused with them, and --devices only
  // has to agree with their total.
  if (!group_texts.empty()) {
    if (groups_text) throw UsageError("--group and --groups cannot be used together");
    std::vector<GroupOptions> groups;
    std::set<int32_t> sync_ids;
    size_t total = 0;
    for (const auto& text : group_texts) {
      groups.push_back(ParseGroup(text));
      // insert reports false for a sync ID that is already in the set, which catches duplicates.
      if (!sync_ids.insert(groups.back().sync_id).second) {
        throw UsageError("--group: sync ID " + std::to_string(groups.back().sync_id) +
                         " is given twice");
      }
      total += groups.back().devices;
    }
    if (total > kMaxDevices) {
      throw UsageError("--group: more than " + std::to_string(kMaxDevices) + " devices in all");
    }
    if (devices_text && DeviceCount("--devices", *devices_text) != total) {
      throw UsageError("--devices " + *devices_text + " differs from the " + std::to_string(total) +
                       " devices of the --group options");
    }
    return groups;
  }
  // Without options: 6 devices in 1 group.
  const size_t devices = devices_text ? DeviceCount("--devices", *devices_text) : 6;
  const size_t group_count = groups_text ? DeviceCount("--groups", *groups_text) : 1;
  if (group_count > devices) {
    throw UsageError("--groups " + std::to_string(group_count) + " is more than the " +
                     std::to_string(devices) + " devices");
  }
  // Rounding up gives the largest group: 10 devices in 3 groups give (10 + 2) / 3 = 4.
  if ((devices + group_count - 1) / group_count > kMaxGroupDevices) {
    throw UsageError("--groups " + std::to_string(group_count) + " puts more than " +
                     std::to_string(kMaxGroupDevices) +
                     " devices in a group; a group keeps to one /24");
  }
  // Consecutive devices per group, the first groups one larger when it does not divide.
  std::vector<GroupOptions> groups;
  for (size_t group = 0; group < group_count; ++group) {
    // 10 devices in 3 groups give sizes 4, 3 and 3, with sync IDs 1, 2 and 3.
    const size_t size = devices / group_count + (group < devices % group_count ? 1 : 0);
    groups.push_back(GroupOptions{static_cast<int32_t>(group + 1), size});
  }
  return groups;
}

void CheckWithinRun(int64_t at_us, int64_t duration_us) {
  // Only start times are checked; a time equal to the duration is refused. The message truncates
  // to whole milliseconds.
  if (at_us >= duration_us) {
    throw UsageError("time " + std::to_string(at_us / sim::kMillisecondUs) +
                     " ms is not before the end of the run");
  }
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments, uint64_t default_seed) {
  CommandLine result;
  ProgramOptions& program = result.options;
  ScenarioOptions& scenario = program.scenario;

  CLI::App app(kDescription, kProgram);
  app.footer(kFooter);
  app.get_formatter()->column_width(34);

  // The defaults in these strings match the defaults the help text gives.
  std::string devices_text, groups_text, seed_text;
  std::vector<std::string> group_texts, partition_texts, restart_texts, clock_step_texts;
  std::string duration_text = "60s", schedule_text = "10000,15000,5000";
  std::string delay_text = "0.2", jitter_text = "0", drift_text = "0", offset_text = "0";
  std::string loss_text = "0", duplicate_text = "0", reorder_text = "0";

  CLI::Option* devices_option =
      app.add_option("--devices", devices_text, "Number of devices, 1 to 1024 (default 6)")
          ->type_name("N");
  CLI::Option* groups_option =
      app.add_option("--groups", groups_text,
                     "Split the devices into G sync groups of consecutive devices, sync IDs 1..G "
                     "(default 1)")
          ->type_name("G");
  app.add_option("--group", group_texts,
                 "A sync group of COUNT devices with sync ID SID; repeat for more groups")
      ->type_name("SID:COUNT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--duration", duration_text, "Virtual time to run (default 60s)")
      ->type_name("TIME");
  app.add_option("--schedule", schedule_text,
                 "Page durations of the frame schedule, ms (default 10000,15000,5000)")
      ->type_name("MS,MS,...");
  CLI::Option* seed_option =
      app.add_option("--seed", seed_text,
                     "Seed of the run, decimal or 0x hex (default: PW_SIM_SEED, else 1)")
          ->type_name("N");
  app.add_option("--delay-ms", delay_text, "One-way delay between devices (default 0.2)")
      ->type_name("MS");
  app.add_option("--jitter-ms", jitter_text, "Extra delay drawn from [0, MS] (default 0)")
      ->type_name("MS");
  app.add_option("--loss", loss_text, "Chance that a datagram copy is lost")->type_name("P");
  app.add_option("--duplicate", duplicate_text, "Chance that a datagram arrives twice")
      ->type_name("P");
  app.add_option("--reorder", reorder_text, "Chance that a datagram is held back 5 ms")
      ->type_name("P");
  app.add_option("--partition", partition_texts, "Split the LAN for a while; repeatable")
      ->type_name("START-END:A,B|C,D")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--restart", restart_texts,
                 "Destroy a device's instance and start a new one DOWN later; repeatable")
      ->type_name("DEVICE@TIME[+DOWN]")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--clock-step", clock_step_texts, "Set a device's wall clock; repeatable")
      ->type_name("DEVICE@TIME:DELTA")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--drift-ppm", drift_text,
                 "Each device's clock drift is drawn from [-PPM, PPM] (default 0)")
      ->type_name("PPM");
  app.add_option("--clock-offset-ms", offset_text,
                 "Each device's clock offset is drawn from [-MS, MS] (default 0)")
      ->type_name("MS");
  app.add_flag("--json", program.json, "Print the report as one JSON document");
  app.add_option("--plot", program.plot_file, "Draw the spread over time into an SVG file")
      ->type_name("FILE");
  app.add_option("--trace", program.trace_file, "Write every event of the simulated LAN")
      ->type_name("FILE");
  app.add_flag("-q,--quiet", program.quiet, "No progress on stderr");

  // Runs after CLI11 has read the arguments, so every bound string holds either its given value or
  // its default.
  result.exit = tool_kit::ParseArguments(app, arguments, [&] {
    // count() tells a given option from one left at its default, which MakeGroups needs to choose
    // between --group, --groups and --devices.
    const auto given = [](CLI::Option* option, const std::string& text) {
      return option->count() > 0 ? std::optional<std::string>(text) : std::nullopt;
    };
    scenario.groups = MakeGroups(given(devices_option, devices_text),
                                 given(groups_option, groups_text), group_texts);
    // Device names in --partition, --restart and --clock-step are resolved against these
    // addresses, so groups must be settled first.
    const std::vector<std::string> devices = scenario.addresses();
    scenario.duration_us =
        ForOption("--duration", [&] { return tool_kit::ParseDuration(duration_text); });
    // CheckWithinRun below relies on a positive duration.
    if (scenario.duration_us <= 0) throw UsageError("--duration must be more than 0");
    scenario.schedule_ms = ForOption("--schedule", [&] { return ParseSchedule(schedule_text); });
    // An explicit --seed overrides the seed the caller passes in.
    if (seed_option->count() > 0) {
      scenario.seed = ForOption("--seed", [&] { return tool_kit::ParseSeed(seed_text); });
    } else {
      scenario.seed = default_seed;
    }
    scenario.delay_us =
        ForOption("--delay-ms", [&] { return ParseMillisecondsToMicros(delay_text); });
    scenario.jitter_us =
        ForOption("--jitter-ms", [&] { return ParseMillisecondsToMicros(jitter_text); });
    scenario.loss = ForOption("--loss", [&] { return ParseProbability(loss_text); });
    scenario.duplicate = ForOption("--duplicate", [&] { return ParseProbability(duplicate_text); });
    scenario.reorder = ForOption("--reorder", [&] { return ParseProbability(reorder_text); });
    scenario.clock_offset_us =
        ForOption("--clock-offset-ms", [&] { return ParseMillisecondsToMicros(offset_text); });
    scenario.drift_ppm =
        ForOption("--drift-ppm", [&] { return ParseNumber(drift_text, "ppm", 1e5); });
    for (const auto& text : partition_texts) {
      // Each fault is parsed and its start time checked inside ForOption, so a bad value names its
      // option.
      scenario.faults.partitions.push_back(ForOption("--partition", [&] {
        auto partition = ParsePartition(text, devices);
        CheckWithinRun(partition.from_us, scenario.duration_us);
        return partition;
      }));
    }
    for (const auto& text : restart_texts) {
      scenario.faults.restarts.push_back(ForOption("--restart", [&] {
        auto restart = ParseRestart(text, devices);
        CheckWithinRun(restart.at_us, scenario.duration_us);
        return restart;
      }));
    }
    for (const auto& text : clock_step_texts) {
      scenario.faults.clock_steps.push_back(ForOption("--clock-step", [&] {
        auto step = ParseClockStep(text, devices);
        CheckWithinRun(step.at_us, scenario.duration_us);
        return step;
      }));
    }
  });
  // result.exit holds what ParseArguments decided, for example after --help or a usage error.
  return result;
}

}  // namespace lansim
