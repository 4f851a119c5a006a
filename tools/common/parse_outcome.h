// What reading a tool's command line comes to: the tool runs with the options
// it read, or it exits at once (after --help, or on a bad argument).
#pragma once

#include <optional>
#include <string>

namespace tool_kit {

// The exit statuses every tool documents in its --help.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // the tool ran and could not do its job
constexpr int kExitBadArgument = 2;

struct EarlyExit {
  // kExitSuccess with the help in `text`, or kExitBadArgument with the error.
  int status = kExitSuccess;
  std::string text;
};

template <typename Options>
struct ParseOutcome {
  Options options;  // what the tool runs with, when there is no `exit`
  std::optional<EarlyExit> exit;

  bool runs() const { return !exit; }
};

}  // namespace tool_kit
