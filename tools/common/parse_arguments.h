// The one place where a tool's command line is handed to CLI11 and where what
// goes wrong becomes an early exit, so that every tool answers --help and a
// bad argument alike.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/parse_outcome.h"

namespace CLI {
class App;
}

namespace tool_kit {

// Parses `arguments` (without the program name) with `app`, then calls
// `read_values`, which turns the texts CLI11 collected into options and throws
// UsageError for a bad one. Nothing when the tool is to run. Otherwise the
// exit: after --help kExitSuccess with the help of the (sub)command asked
// about; after --version kExitSuccess with "NAME VERSION" (the app's name and
// the project's version, PW_PROJECT_VERSION); after an error of CLI11 or a
// UsageError kExitBadArgument with the error's message.
std::optional<EarlyExit> ParseArguments(CLI::App& app, const std::vector<std::string>& arguments,
                                        const std::function<void()>& read_values);

}  // namespace tool_kit
