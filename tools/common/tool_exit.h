// How every tool ends: the help on stdout, a bad argument as one line on
// stderr, a failure while running as "PROGRAM: MESSAGE" and status 1.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "tools/common/parse_outcome.h"

namespace tool_kit {

// "PROGRAM: TEXT (see --help)" and a line break; the line breaks of TEXT (some
// of CLI11's messages have them) become spaces, so that it stays one line.
std::string BadArgumentLine(std::string_view program, std::string_view text);

// Prints `exit`: the help on stdout, ending with a line break; an error as
// BadArgumentLine on stderr. Gives exit.status.
int PrintExit(std::string_view program, const EarlyExit& exit);

// "PROGRAM: MESSAGE" on stderr, for what goes wrong while a tool runs.
void PrintError(std::string_view program, std::string_view message);

// PrintError, and kExitFailure to return from main.
int Fail(std::string_view program, std::string_view message);

// What a tool's main does with its parsed command line: prints an early exit,
// or runs `run(outcome.options)` and gives its status. An exception that
// escapes `run` ends the tool with Fail rather than with an abort.
template <typename Options, typename Run>
int RunTool(std::string_view program, const ParseOutcome<Options>& outcome, Run run) {
  if (outcome.exit) return PrintExit(program, *outcome.exit);
  try {
    return run(outcome.options);
  } catch (const std::exception& error) {
    return Fail(program, error.what());
  }
}

}  // namespace tool_kit
