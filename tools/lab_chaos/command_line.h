// pacewire-lab-chaos's command line: which seeds, how long each run lasts,
// where the module programs and the failing runs' folders are, and the
// allowances for a real (and possibly busy) machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/parse_outcome.h"
#include "tools/lab_chaos/lab_plan.h"
#include "tools/lab_chaos/lab_run.h"

namespace lab_chaos {

constexpr char kProgram[] = "pacewire-lab-chaos";
// What the program exits with when this machine cannot make network
// namespaces (CTest reads it as a skip).
constexpr int kExitCannotRun = 77;

struct LabChaosOptions {
  uint64_t first_seed = 1;
  uint64_t runs = 1;
  LabPlanSettings plan;
  LabRunOptions run;
  bool print_plan = false;  // print the plans and run nothing
};

using CommandLine = tool_kit::ParseOutcome<LabChaosOptions>;

// The programs a run starts, by absolute paths: the defaults of the options.
struct ProgramPaths {
  std::string pacewire_host;
  std::string cuebell_host;
  std::string tap_switch;
};

// `arguments` without the program name. Without --wire the wire is
// DefaultWire().
CommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                             const ProgramPaths& programs);

// The arguments that run `seed` alone with the same settings.
std::string ReplayArguments(uint64_t seed, const LabChaosOptions& options);

}  // namespace lab_chaos
