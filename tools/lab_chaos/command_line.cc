/*
 * Turns pacewire-lab-chaos's arguments into LabChaosOptions, and turns the options back into the
 * arguments that replay one seed. ParseCommandLine starts from the ProgramPaths defaults and lets
 * CLI11 fill the strings and flags and range-check the allowances. It gathers seeds, counts,
 * length and wire as text, which the lambda given to ParseArguments then parses with the tool_kit
 * parsers. That lambda also turns the negative flags round, picks the wire and checks the program
 * paths, and the wire it picks decides which paths must be absolute.
 */
#include "tools/lab_chaos/command_line.h"

#include <CLI/CLI.hpp>

#include "platform/sim/lan.h"
#include "tools/common/parse_arguments.h"
#include "tools/common/usage_error.h"
#include "tools/common/value_parsers.h"

namespace lab_chaos {
namespace {

using tool_kit::ForOption;

constexpr char kDescription[] =
    "pacewire-lab-chaos: chaos runs on real kernels. Each run draws a plan from its seed\n"
    "(3 to 10 pacewire-host devices in 1 to 3 sync groups, and a cuebell-host pair), puts\n"
    "every device in a network namespace of its own on one switch, and applies a fault\n"
    "phase (loss, delay, jitter, duplicates, reordering, partitions and rate limits on the\n"
    "wire, SIGKILL and restart, SIGSTOP and SIGCONT, pages that stop reading, device wall\n"
    "clocks offset and stepped, floods of hostile datagrams, bad page lines) and then a\n"
    "quiet phase on a clean wire. After it, from outside:\n"
    "one parent per group within the derived bound, the pages' spread and no page jump\n"
    "within theirs, the wire's sync packets from that parent alone, every Cuebell event of\n"
    "the quiet phase delivered once, memory flat, no process dead that was not killed, no\n"
    "sanitizer report. Needs root (it makes namespaces).";

constexpr char kFooter[] =
    "A failing run keeps its folder (plan, actions, every process's output, a capture of\n"
    "the devices' traffic) under --runs-dir and prints the arguments that replay it. A\n"
    "run whose only violations are timing bounds, broken while the machine held the\n"
    "harness itself up for longer than the delay allowance, is inconclusive: kept,\n"
    "counted apart.\n"
    "\n"
    "Exit status: 0 when no run failed, 1 when one did or could not run, 2 on a bad\n"
    "argument, 77 when this machine cannot make network namespaces.";

// Runs shorter than 30 seconds are refused; run_ms is compared with this after --seconds has been
// applied.
constexpr int64_t kShortestRunMs = 30000;

}  // namespace

std::string ReplayArguments(uint64_t seed, const LabChaosOptions& options) {
  // Only the seed, one run, the length and the wire are written; run_ms / 1000 truncates, so 60000
  // ms gives "--seconds 60".
  return "--first-seed " + std::to_string(seed) + " --runs 1 --seconds " +
         std::to_string(options.plan.run_ms / 1000) + " --wire " +
         std::string(WireName(options.run.wire));
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                             const ProgramPaths& programs) {
  CommandLine result;
  LabChaosOptions& options = result.options;
  // Defaults set before CLI11 runs, so --pacewire-host, --cuebell-host and --tap-switch replace
  // them only when given.
  options.run.pacewire_host = programs.pacewire_host;
  options.run.cuebell_host = programs.cuebell_host;
  options.run.tap_switch_program = programs.tap_switch;

  CLI::App app(kDescription, kProgram);
  app.footer(kFooter);
  app.get_formatter()->column_width(34);
  std::string runs_text, first_seed_text, seconds_text;
  app.add_option("--runs", runs_text, "Number of runs, one seed each (default 1)")->type_name("N");
  app.add_option("--first-seed", first_seed_text,
                 "First seed; the others follow it one by one (default 1)")
      ->type_name("S");
  app.add_option("--seconds", seconds_text, "Length of each run, at least 30 (default 60)")
      ->type_name("S");
  app.add_option("--runs-dir", options.run.runs_dir,
                 "Where each run's folder is made (default lab-chaos-runs)")
      ->type_name("DIR");
  app.add_option("--lab-tag", options.run.lab_tag,
                 "A word in the namespaces' names, up to 16 letters or digits (default chaos)")
      ->type_name("WORD");
  app.add_option("--pacewire-host", options.run.pacewire_host, "The pacewire-host to run")
      ->type_name("PATH");
  app.add_option("--cuebell-host", options.run.cuebell_host, "The cuebell-host to run")
      ->type_name("PATH");
  std::string wire_text;
  app.add_option("--wire", wire_text,
                 "What carries the wire's faults: tap-switch (the lab's own switch: loss, delay, "
                 "jitter, duplicates, reordering, partitions, rate limits) or nftables (the "
                 "kernel bridge: loss, partitions, rate limits); default tap-switch where "
                 "/dev/net/tun can be opened")
      ->type_name("WIRE");
  app.add_option("--tap-switch", options.run.tap_switch_program, "The lab-tap-switch to run")
      ->type_name("PATH");
  // CLI11 checks the range while parsing, so a value outside 1 to 99 ms never reaches the lambda.
  app.add_option("--delay-allowance-ms", options.run.delay_allowance_ms,
                 "Longest a sync packet takes from clock reading to clock reading, scheduling "
                 "included (the bounds' D; default 25)")
      ->check(CLI::Range(int64_t{1}, int64_t{99}))
      ->type_name("MS");
  app.add_option("--late-ticks-allowance-ms", options.run.late_ticks_allowance_ms,
                 "Added to the one-parent bound for late ticks on a busy machine (default 3000)")
      ->check(CLI::Range(int64_t{0}, int64_t{20000}))
      ->type_name("MS");
  // 1L << 22 is 4194304 KiB, that is at most 4 GiB of growth.
  app.add_option("--rss-allowance-kib", options.run.rss_allowance_kb,
                 "Growth of a process's VmRSS allowed in the quiet phase (default 2048)")
      ->check(CLI::Range(0L, 1L << 22))
      ->type_name("KIB");
  app.add_flag("--keep", options.run.keep_passing, "Keep the folders of runs that held too");
  // Read as negative flags and turned round at the end, so capture and wall clocks are on unless a
  // flag is given.
  bool no_capture = false, no_clocks = false;
  app.add_flag("--no-capture", no_capture, "Do not capture the devices' traffic");
  app.add_flag("--no-wall-clocks", no_clocks, "Leave the devices' wall clocks alone");
  app.add_flag("--print-plan", options.print_plan, "Print the runs' plans and run nothing");

  result.exit = tool_kit::ParseArguments(app, arguments, [&] {
    // Empty text means the option was not given, so the default in LabChaosOptions stays.
    if (!first_seed_text.empty()) {
      options.first_seed =
          ForOption("--first-seed", [&] { return tool_kit::ParseSeed(first_seed_text); });
    }
    if (!runs_text.empty()) {
      options.runs = ForOption("--runs", [&] { return tool_kit::ParseWholeNumber(runs_text, 1); });
    }
    if (!seconds_text.empty()) {
      // Whole seconds to milliseconds: --seconds 45 gives 45000. ParseWholeNumber has already
      // refused anything below 30.
      options.plan.run_ms = static_cast<int64_t>(
          ForOption("--seconds", [&] { return tool_kit::ParseWholeNumber(seconds_text, 30); }) *
          1000);
    }
    // Checked apart from --seconds, so the run_ms that LabPlanSettings brings when --seconds is
    // absent is held to the same bound.
    if (options.plan.run_ms < kShortestRunMs)
      throw tool_kit::UsageError("--seconds must be at least 30");
    options.run.capture = !no_capture;
    options.run.wall_clocks = !no_clocks;
    // The default is taken first and replaced only when --wire is given.
    options.run.wire = DefaultWire();
    if (!wire_text.empty()) {
      // WireNamed gives nothing for a name it does not know, and the message lists the two names
      // accepted.
      const std::optional<WireKind> wire = WireNamed(wire_text);
      if (!wire) {
        throw tool_kit::UsageError("--wire must be tap-switch or nftables, not " +
                                   tool_kit::Quoted(wire_text));
      }
      options.run.wire = *wire;
    }
    std::vector<const std::string*> programs = {&options.run.pacewire_host,
                                                &options.run.cuebell_host};
    // lab-tap-switch is needed only by the tap-switch wire, so its path is checked only then.
    if (options.run.wire == WireKind::kTapSwitch)
      programs.push_back(&options.run.tap_switch_program);
    for (const auto* path : programs) {
      // Absolute means starting with '/'; an empty path is refused too.
      if (path->empty() || path->front() != '/') {
        throw tool_kit::UsageError("the module programs must be given by absolute paths: " + *path);
      }
    }
  });
  return result;
}

}  // namespace lab_chaos
