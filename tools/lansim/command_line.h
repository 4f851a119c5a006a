// lansim's command line: what to simulate and what to show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/parse_outcome.h"
#include "tools/lansim/scenario_options.h"

namespace lansim {

constexpr char kProgram[] = "lansim";

// The seed when neither --seed nor PW_SIM_SEED gives one.
constexpr uint64_t kDefaultSeed = 1;

struct ProgramOptions {
  ScenarioOptions scenario;
  bool json = false;       // the report as one JSON document instead of text
  std::string plot_file;   // an SVG of the spread over time, when not empty
  std::string trace_file;  // every trace event, one line each, when not empty
  bool quiet = false;      // no progress on stderr
};

using CommandLine = tool_kit::ParseOutcome<ProgramOptions>;

// `arguments` without the program name. `default_seed` is used without --seed.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments, uint64_t default_seed);

}  // namespace lansim
