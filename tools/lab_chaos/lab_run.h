// One lab chaos run: the plan's devices as real module processes in network
// namespaces on one bridge, its faults applied on their clock, and after the
// quiet phase the invariants checked from outside (the pages' lines, the sync
// packets an observer reads off the wire, /proc and the processes' stderr).
// A failing run leaves a folder with its plan, every process's output and a
// capture of the bridge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/chaos/invariants.h"
#include "tools/lab_chaos/lab_plan.h"
#include "tools/lab_chaos/lab_wire.h"

namespace lab_chaos {

struct LabRunOptions {
  std::string pacewire_host;  // absolute paths of the embedder programs
  std::string cuebell_host;
  // What carries the wire's faults; the TAP switch needs its program's
  // absolute path.
  WireKind wire = WireKind::kTapSwitch;
  std::string tap_switch_program;
  std::string runs_dir = "lab-chaos-runs";  // each run's folder is made in here
  std::string lab_tag = "chaos";            // in the namespaces' names
  // The longest a sync packet takes from a parent's clock reading to a
  // child's, scheduling included: the bounds' D. A real machine, above all a
  // shared one under a sanitizer, needs more than the simulated wire.
  int64_t delay_allowance_ms = 25;
  // Added to the one-parent bound for ticks that a busy machine runs late.
  int64_t late_ticks_allowance_ms = 3000;
  long rss_allowance_kb = 2048;  // growth of VmRSS allowed in the quiet phase
  bool keep_passing = false;     // keep the folder of a run that passed
  bool capture = true;           // capture the traffic between the devices
  bool wall_clocks = true;       // offset device clocks (when the preload library exists)
  // A descriptor that becomes readable when the run should end early (a stop
  // signal); -1 for none.
  int stop_fd = -1;
};

struct LabRunReport {
  uint64_t seed = 0;
  std::vector<chaos::Violation> violations;
  std::string folder;   // the run's folder (removed when it passed, unless kept)
  std::string figures;  // a few lines: spreads, parents, events, memory
  // Why the violations, all of timing bounds, say nothing either way (the
  // machine stalled the harness too); empty when they count.
  std::string inconclusive;
  bool ok() const { return violations.empty(); }
};

enum class LabRunOutcome { kRan, kCannotMakeNamespaces, kFailed, kInterrupted };

// kCannotMakeNamespaces where this machine cannot make namespaces; kFailed
// (with `problem`) when the run could not be carried out; kRan otherwise,
// with the report saying whether the invariants held; kInterrupted when
// options.stop_fd became readable (the processes are ended and the namespaces
// removed all the same).
LabRunOutcome RunLabChaos(const LabPlan& plan, const LabRunOptions& options, LabRunReport* report,
                          std::string* problem);

}  // namespace lab_chaos
