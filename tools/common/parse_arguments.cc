#include "tools/common/parse_arguments.h"

#include <CLI/CLI.hpp>

#include "tools/common/usage_error.h"

namespace tool_kit {

std::optional<EarlyExit> ParseArguments(CLI::App& app, const std::vector<std::string>& arguments,
                                        const std::function<void()>& read_values) {
  // CLI11 takes the arguments of a vector from its back.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  // The tools are released together, so each carries the release's version.
  app.set_version_flag("--version", app.get_name() + " " + PW_PROJECT_VERSION);
  try {
    app.parse(reversed);
    read_values();
  } catch (const CLI::CallForVersion& version) {
    return EarlyExit{kExitSuccess, version.what()};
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
