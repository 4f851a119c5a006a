/*
 * Writes how a tool ends: help on stdout, a bad argument or a run-time error as one line on
 * stderr, and the status to return from main.
 */
#include "tools/common/tool_exit.h"

#include <algorithm>
#include <cstdio>

namespace tool_kit {
namespace {

void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  // Each write is flushed at once, so the text is out before the tool exits.
  std::fflush(stream);
}

}  // namespace

std::string BadArgumentLine(std::string_view program, std::string_view text) {
  std::string message(text);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  std::replace(message.begin(), message.end(), '\n', ' ');
  return std::string(program) + ": " + message + " (see --help)\n";
}

int PrintExit(std::string_view program, const EarlyExit& exit) {
  if (exit.status == kExitSuccess) {
    Write(stdout, exit.text);
    // A line break is added only to non-empty text that lacks one.
    if (!exit.text.empty() && exit.text.back() != '\n') Write(stdout, "\n");
  } else {
    Write(stderr, BadArgumentLine(program, exit.text));
  }
  return exit.status;
}

void PrintError(std::string_view program, std::string_view message) {
  Write(stderr, std::string(program) + ": " + std::string(message) + "\n");
}

int Fail(std::string_view program, std::string_view message) {
  PrintError(program, message);
  return kExitFailure;
}

}  // namespace tool_kit
