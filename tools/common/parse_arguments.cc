#include "tools/common/parse_arguments.h"

#include <CLI/CLI.hpp>

#include "tools/common/usage_error.h"

namespace tool_kit {

std::optional<EarlyExit> ParseArguments(CLI::App& app, const std::vector<std::string>& arguments,
                                        const std::function<void()>& read_values) {
  // CLI11 takes the arguments of a vector from its back.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
    read_values();
  } catch (const CLI::CallForHelp&) {
    // Asked of the root, the help is that of the subcommand given, if any.
    return EarlyExit{kExitSuccess, app.help()};
  } catch (const CLI::ParseError& error) {
    return EarlyExit{kExitBadArgument, error.what()};
  } catch (const UsageError& error) {
    return EarlyExit{kExitBadArgument, error.what()};
  }
  return std::nullopt;
}

}  // namespace tool_kit
