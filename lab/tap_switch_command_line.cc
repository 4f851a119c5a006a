/*
 * Turns lab-tap-switch's arguments into TapSwitchOptions with CLI11. Options bind straight into
 * the result, and the checks the option declarations do not express run in the callback given to
 * tool_kit::ParseArguments. That call's outcome becomes the result's exit. kDescription and
 * kFooter are the --help text, and the footer repeats the command grammar that ParseSwitchCommand
 * reads.
 */
#include "lab/tap_switch_command_line.h"

#include <CLI/CLI.hpp>

#include "lab/tap_switch.h"
#include "tools/common/parse_arguments.h"
#include "tools/common/value_parsers.h"

namespace lab {
namespace {

constexpr char kDescription[] =
    "lab-tap-switch: an Ethernet switch for the namespace lab, with faults on its links.\n"
    "Makes a TAP device in each network namespace given, switches the frames between them\n"
    "and delays, drops, duplicates, reorders or rate-limits them as told on stdin.";

constexpr char kFooter[] =
    "Ports are numbered from 0 in the order of --netns. Once every device exists the switch\n"
    "prints 'ready'. Then each line on stdin is a command, answered by one line on stdout:\n"
    "'ok', 'error: REASON', or for 'stats' the counters as JSON.\n"
    "\n"
    "Commands:\n"
    "  set TARGET SETTING...   change the given faults of the links, keep the rest\n"
    "  clear [TARGET]          the links (all without TARGET) back to no fault\n"
    "  partition TARGET        drop every frame on the links until healed\n"
    "  heal [TARGET]           end the partition of the links (of all)\n"
    "  stats                   per port: frames received, forwarded, dropped, duplicated\n"
    "TARGET: all | PORTS (links to or from them) | PORTS>PORTS (one way) | PORTS/PORTS (both\n"
    "ways), PORTS being port numbers joined by commas.\n"
    "SETTING: loss P% | delay T | jitter T | duplicate P% | reorder P% T | rate N{B,kB,MB}/s\n"
    "| rate off, T with a unit (us, ms, s).\n"
    "Example: set 2 delay 30ms jitter 10ms\n"
    "\n"
    "Every link draws its faults from its own generator, seeded from --seed: the same seed,\n"
    "commands and frames give the same fate to each frame. The switch ends at the end of\n"
    "stdin, or on SIGINT/SIGTERM, and its devices go with it.\n"
    "Exit status: 0 when ended, 1 when a device cannot be made, 2 on a bad argument.";

}  // namespace

TapSwitchCommandLine ParseTapSwitchCommandLine(const std::vector<std::string>& arguments) {
  TapSwitchCommandLine result;
  TapSwitchOptions& options = result.options;
  CLI::App app(kDescription, kTapSwitchProgram);
  app.footer(kFooter);
  // The seed is kept as text, so an absent --seed leaves the default of 1 in options.seed.
  std::string seed_text;
  // required() asks for at least one namespace. Together with the count check below, this keeps
  // the port count within the 1 to kMaxPorts range that TapSwitch's constructor throws outside of.
  app.add_option("--netns", options.netns,
                 "A network namespace (as `ip netns add` named it) to plug in; repeat for each")
      ->required()
      ->type_name("NAME");
  app.add_option("--interface", options.interface_name,
                 "The name of the TAP device in each namespace (default eth0)")
      ->type_name("NAME");
  app.add_option("--mirror", options.mirror_interface,
                 "Also make a TAP device NAME in the switch's own namespace (never the machine's) "
                 "that shows every frame the switch takes in, for a capture")
      ->type_name("NAME");
  app.add_option("--seed", seed_text, "Seed of the faults' draws, decimal or 0x (default 1)")
      ->type_name("N");

  result.exit = tool_kit::ParseArguments(app, arguments, [&] {
    if (options.netns.size() > TapSwitch::kMaxPorts) {
      throw tool_kit::UsageError("--netns: at most " + std::to_string(TapSwitch::kMaxPorts) +
                                 " namespaces");
    }
    // Linux interface names take at most 15 characters. An empty --mirror means no mirror and
    // passes, but an empty --interface is refused.
    for (const auto& [option, name] : {std::pair{"--interface", options.interface_name},
                                       std::pair{"--mirror", options.mirror_interface}}) {
      if (name.size() > 15 || (name.empty() && option == std::string("--interface"))) {
        throw tool_kit::UsageError(std::string(option) + ": a name of 1 to 15 characters");
      }
    }
    if (!seed_text.empty()) {
      // The text is read by tool_kit::ParseSeed, wrapped by ForOption with the option's name.
      options.seed = tool_kit::ForOption("--seed", [&] { return tool_kit::ParseSeed(seed_text); });
    }
  });
  return result;
}

}  // namespace lab
