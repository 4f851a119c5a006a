// pacewire-lab-chaos: chaos runs of the real module programs in network
// namespaces, one plan per seed; see --help.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/stop_signals.h"
#include "tools/common/tool_exit.h"
#include "tools/lab_chaos/command_line.h"

namespace {

// 128 plus SIGINT's number, the status a shell reports for a program ended by Ctrl-C.
constexpr int kExitInterrupted = 130;

// Flushed at once so that progress shows even when stdout is a pipe or a file.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int Run(lab_chaos::LabChaosOptions options) {
  using lab_chaos::LabRunOutcome;
  // SIGINT and SIGTERM end the run in order (processes ended, namespaces
  // removed) instead of leaving the lab behind. Before any thread starts.
  std::string error;
  const auto stop_signals = tool_kit::StopSignals::Install(&error);
  if (!stop_signals) return tool_kit::Fail(lab_chaos::kProgram, error);
  // Every run of the loop watches the same descriptor, so a signal ends whichever seed is running.
  options.run.stop_fd = stop_signals->fd();
  uint64_t failed = 0;
  uint64_t inconclusive = 0;  // the machine stalled: neither held nor failed
  // Seeds run one after another from first_seed; with print_plan, each plan is only printed and
  // nothing runs.
  for (uint64_t i = 0; i < options.runs; ++i) {
    const uint64_t seed = options.first_seed + i;
    const lab_chaos::LabPlan plan = lab_chaos::MakeLabPlan(seed, options.plan);
    const std::string replay = lab_chaos::ReplayArguments(seed, options);
    if (options.print_plan) {
      Print("seed " + std::to_string(seed) + " (" + replay + "):\n" + DescribeLabPlan(plan));
      continue;
    }
    Print("seed " + std::to_string(seed) + ": running " + std::to_string(plan.end_ms() / 1000) +
          " s, " + std::to_string(plan.base.devices.size()) + " devices in " +
          std::to_string(plan.base.groups.size()) + " group(s); replay with " + replay + "\n");
    lab_chaos::LabRunReport report;
    std::string problem;
    const LabRunOutcome outcome = RunLabChaos(plan, options.run, &report, &problem);
    // A machine that cannot make namespaces cannot run any later seed either, so the loop ends
    // here.
    if (outcome == LabRunOutcome::kCannotMakeNamespaces) {
      Print(std::string(lab_chaos::kProgram) + ": cannot run here: " + problem + "\n");
      return lab_chaos::kExitCannotRun;
    }
    if (outcome == LabRunOutcome::kInterrupted) {
      Print("seed " + std::to_string(seed) + ": stopped by a signal; what it did so far is in " +
            report.folder + "\n");
      return kExitInterrupted;
    }
    // A run that could not be carried out counts as failed, and the loop goes on with the next
    // seed.
    if (outcome == LabRunOutcome::kFailed) {
      ++failed;
      Print("seed " + std::to_string(seed) + ": could not run: " + problem + "\n");
      continue;
    }
    std::string text = report.figures;
    for (const auto& violation : report.violations) {
      text += "  " + violation.invariant + ": " + violation.detail + "\n";
    }
    const std::string kept = "; its plan, the processes' output and a capture are in " +
                             report.folder + "; replay with " + replay + "\n";
    if (report.ok()) {
      text += "seed " + std::to_string(seed) + ": held\n";
    } else if (!report.inconclusive.empty()) {
      ++inconclusive;
      text += "seed " + std::to_string(seed) + ": inconclusive: " + report.inconclusive + kept;
    } else {
      ++failed;
      text += "seed " + std::to_string(seed) + ": FAILED" + kept;
    }
    Print(text);
  }
  if (!options.print_plan) {
    Print(std::to_string(options.runs - failed - inconclusive) + " of " +
          std::to_string(options.runs) + " runs held, " + std::to_string(inconclusive) +
          " inconclusive, " + std::to_string(failed) + " failed\n");
  }
  // Only failed runs make the exit status a failure; inconclusive and held runs do not.
  return failed == 0 ? tool_kit::kExitSuccess : tool_kit::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return tool_kit::RunTool(
      lab_chaos::kProgram,
      lab_chaos::ParseCommandLine(arguments, {.pacewire_host = PACEWIRE_HOST_PATH,
                                              .cuebell_host = CUEBELL_HOST_PATH,
                                              .tap_switch = LAB_TAP_SWITCH_PATH}),
      Run);
}
