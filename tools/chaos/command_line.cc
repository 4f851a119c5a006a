/*
 * Reads pacewire-chaos's arguments with CLI11 into CampaignOptions, and builds the command line
 * that replays one seed. Option values are first captured as text. They are converted and
 * range-checked in the callback handed to tool_kit::ParseArguments, which runs after CLI11 has
 * matched the options. Errors found there are thrown as UsageError, and the outcome is returned as
 * a CommandLine. ReplayCommand keeps only the settings that change a run: --churn, --soak, the
 * seed and a quiet phase other than the default.
 */
#include "tools/chaos/command_line.h"

#include <CLI/CLI.hpp>

#include "platform/sim/lan.h"
#include "tools/common/parse_arguments.h"

namespace chaos {
namespace {

using tool_kit::ForOption;

constexpr char kDescription[] =
    "pacewire-chaos: runs Pacewire devices with reference player pages on a simulated LAN,\n"
    "one random scenario per seed: 3 to 12 devices in 1 to 3 sync groups, a fault phase\n"
    "(loss, delay, jitter, duplicates, reordering, partitions, restarts, clock steps and\n"
    "drift, refused socket operations), then a quiet phase in which each group must settle on\n"
    "one parent within a bound derived from the protocol's timings, keep its pages' positions\n"
    "within a derived spread, and not grow in memory. The same seed gives the same run.";

constexpr char kFooter[] =
    "The bounds and their derivation: docs/RELIABILITY.md, \"Chaos campaign\".\n"
    "\n"
    "Exit status: 0 when every seed held, 1 when one did not (each failing seed is printed\n"
    "with the command that replays it), 2 on a bad argument.";

// Shortest quiet phase accepted by --quiet-phase.
constexpr int64_t kShortestQuietPhaseUs = 10 * sim::kSecondUs;

// Uses the largest unit that divides evenly. For example, 45000000 gives "45s", 10500000 gives
// "10500ms" and 1500 gives "1500us".
std::string DurationText(int64_t us) {
  if (us % sim::kSecondUs == 0) return std::to_string(us / sim::kSecondUs) + "s";
  if (us % sim::kMillisecondUs == 0) return std::to_string(us / sim::kMillisecondUs) + "ms";
  return std::to_string(us) + "us";
}

}  // namespace

std::string ReplayCommand(uint64_t seed, const CampaignOptions& options) {
  std::string command = std::string(kProgram) + " ";
  if (options.churn) command += "--churn ";
  if (options.soak_hours > 0) command += "--soak " + std::to_string(options.soak_hours) + " ";
  command += "--seed " + sim::FormatSeed(seed);
  // The quiet phase is added only when it differs from PlanSettings' default. Reporting flags such
  // as --json or --trace are never added.
  if (options.plan.quiet_phase_us != PlanSettings{}.quiet_phase_us) {
    command += " --quiet-phase " + DurationText(options.plan.quiet_phase_us);
  }
  return command;
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  CampaignOptions& options = result.options;

  CLI::App app(kDescription, kProgram);
  app.footer(kFooter);
  app.get_formatter()->column_width(30);

  std::string seeds_text, first_seed_text, seed_text, quiet_text, soak_text;
  bool no_progress = false;
  CLI::Option* seeds_option =
      app.add_option("--seeds", seeds_text, "Number of seeds to run (default 100)")->type_name("N");
  CLI::Option* first_option =
      app.add_option("--first-seed", first_seed_text,
                     "First seed; the others follow it one by one (default 1)")
          ->type_name("S");
  CLI::Option* seed_option =
      app.add_option("--seed", seed_text, "Run this one seed alone (replays a failure)")
          ->type_name("S");
  // --seed cannot be combined with --seeds or --first-seed. --soak gets the same exclusions below
  // but may go with --seed, which then picks the LAN's seed.
  seed_option->excludes(seeds_option)->excludes(first_option);
  app.add_option("--quiet-phase", quiet_text,
                 "Length of the quiet phase, at least 10s (default 30s)")
      ->type_name("TIME");
  app.add_flag("--churn", options.churn,
               "Run destruction under load instead: instances destroyed and made again every few\n"
               "hundred ms under a flood of datagrams and page messages");
  CLI::Option* soak_option =
      app.add_option("--soak", soak_text,
                     "Run a soak of HOURS virtual hours instead: 8 devices in one group, drift\n"
                     "+-100 ppm, 1% loss, a restart and a clock step every hour, a monitoring\n"
                     "tool watching one device; a line per hour on stderr (--seed picks the LAN's\n"
                     "seed)")
          ->type_name("HOURS");
  soak_option->excludes(seeds_option)->excludes(first_option);
  app.add_flag("--json", options.json, "Print the results as one JSON document");
  app.add_flag("--show-plans", options.show_plans, "Print every seed's plan, not only failures'");
  app.add_flag("--no-progress", no_progress, "No progress line on stderr");
  app.add_option("--trace", options.trace_file,
                 "With --seed: write every event of the simulated LAN to FILE")
      ->type_name("FILE")
      ->needs(seed_option);

  result.exit = tool_kit::ParseArguments(app, arguments, [&] {
    // A single seed always sets seeds to 1, replacing the default of 100.
    if (seed_option->count() > 0) {
      options.first_seed = ForOption("--seed", [&] { return tool_kit::ParseSeed(seed_text); });
      options.seeds = 1;
    } else {
      if (first_option->count() > 0) {
        options.first_seed =
            ForOption("--first-seed", [&] { return tool_kit::ParseSeed(first_seed_text); });
      }
      if (seeds_option->count() > 0) {
        options.seeds =
            ForOption("--seeds", [&] { return tool_kit::ParseWholeNumber(seeds_text, 1); });
      }
    }
    if (!quiet_text.empty()) {
      options.plan.quiet_phase_us =
          ForOption("--quiet-phase", [&] { return tool_kit::ParseDuration(quiet_text); });
      // Checked after parsing, so a duration the parser accepts below 10 s is still rejected.
      if (options.plan.quiet_phase_us < kShortestQuietPhaseUs) {
        throw tool_kit::UsageError("--quiet-phase must be at least 10s");
      }
    }
    if (soak_option->count() > 0) {
      // CLI11 is not told that --soak and --churn exclude each other, so the conflict is caught
      // here.
      if (options.churn) throw tool_kit::UsageError("--soak and --churn exclude each other");
      options.soak_hours = static_cast<int64_t>(
          ForOption("--soak", [&] { return tool_kit::ParseWholeNumber(soak_text, 1, 10000); }));
      // A soak runs exactly one seed, the first one: 1 by default, or the one given with --seed.
      options.seeds = 1;
    }
    options.progress = !no_progress;
  });
  return result;
}

}  // namespace chaos
