/*
 * Defines pacewire-monitor's command line with CLI11 and turns it into MonitorOptions. Each option
 * is first collected as raw text, then converted in the callback passed to ParseArguments, where
 * ForOption ties any UsageError to the option that caused it. An option that is not given leaves
 * its MonitorOptions default in place. Names are checked for form only: nothing is resolved here.
 */
#include "tools/monitor/monitor_command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "tools/common/parse_arguments.h"

namespace pacewire_monitor {
namespace {

// The text shown above the options in --help.
constexpr char kDescription[] =
    "pacewire-monitor: switches monitoring mode on in Pacewire devices and shows their timer\n"
    "state as it arrives: one row per device, and per sync group the spread of the schedule\n"
    "start its devices imply.";

// The text shown below the options in --help. It describes the request rhythm, the output forms
// and the exit statuses.
constexpr char kFooter[] =
    "DEVICE is HOST[:PORT], the device's sync port (default 47475). Datagrams go only to the\n"
    "devices named; broadcast is never allowed on the socket.\n"
    "\n"
    "--listen ADDR:PORT is where monitoring datagrams are to come to: the socket is bound\n"
    "there and ADDR goes into the requests. Without ADDR (or with 0.0.0.0) the socket listens\n"
    "on every address and each request names the local address that routes to its device;\n"
    "PORT 0 takes a free port.\n"
    "\n"
    "Each device gets a 48-byte set-monitoring-mode request at start, then every second until\n"
    "it answers (a device that has just started does not hear yet), then every --resend\n"
    "seconds (a device switches monitoring off by itself after about an hour); a device\n"
    "silent for 3 s, one that restarted say, gets a request every second again. A device\n"
    "starts sending on the 30th datagram it receives after a new destination: a few seconds\n"
    "in a group with a parent. Listening on a fixed port lets a device keep its monitoring\n"
    "socket from one run of the monitor to the next.\n"
    "\n"
    "Output: on a terminal a table redrawn in place every --interval; otherwise the same as\n"
    "plain lines ('device ...', 'group ...'). --jsonl prints one JSON object per line instead:\n"
    "'monitoring' and 'notify' for each packet with every field, 'group' every --interval,\n"
    "'request' for each request sent and 'malformed' for each datagram that is not a monitoring\n"
    "or notify packet (wrong length, size field or type, too short); those are counted, never\n"
    "fatal. Texts from the network are shown with \\\\ for a backslash and \\xHH for bytes that\n"
    "are not printable UTF-8.\n"
    "\n"
    "Schedule start of a device = time of receipt - playTime - elapsedTimeFromMaster. A group's\n"
    "spread is the largest minus the smallest over its devices' latest estimates, taken around\n"
    "the schedule when all of them have the same schedule duration; devices silent for 3 s do\n"
    "not count.\n"
    "\n"
    "Exit status: 0 after --duration, SIGINT or SIGTERM, or once --off is sent; 1 when the\n"
    "network refuses; 2 on a bad argument.";

void ParseListen(const std::string& text, MonitorOptions& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw tool_kit::UsageError(tool_kit::Quoted(text) + " is not ADDR:PORT");
  }
  const std::string address = text.substr(0, colon);
  options.listen_port = tool_kit::ParsePort(text.substr(colon + 1), true);
  if (address.empty() || address == "0.0.0.0") {
    options.listen_address.clear();
  } else {
    options.listen_address = tool_kit::ParseIpv4Address(address);
  }
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  MonitorOptions& options = result.options;

  CLI::App app(kDescription, kProgram);
  app.footer(kFooter);
  // Widens the option column of --help to 30 characters.
  app.get_formatter()->column_width(30);

  std::vector<std::string> device_texts;
  std::string listen_text, duration_text, resend_text, interval_text;
  // A required positional: at least one DEVICE must be given.
  app.add_option("DEVICE", device_texts, "Devices to watch")->required()->type_name("HOST[:PORT]");
  CLI::Option* listen_option =
      app.add_option("--listen", listen_text, "Where to receive (default :0, see below)")
          ->type_name("ADDR:PORT");
  app.add_flag("--jsonl", options.jsonl, "One JSON object per line instead of the table");
  CLI::Option* duration_option =
      app.add_option("--duration", duration_text, "Stop after this many seconds")
          ->type_name("SECONDS");
  CLI::Option* resend_option =
      app.add_option("--resend", resend_text,
                     "Repeat requests to answering devices this often (default 30)")
          ->type_name("SECONDS");
  CLI::Option* interval_option =
      app.add_option("--interval", interval_text, "Show the state this often (default 1)")
          ->type_name("SECONDS");
  app.add_flag("--off", options.off, "Switch monitoring off in each device and exit");

  // The callback runs after CLI11 has matched the arguments, so the flags such as options.off are
  // already set when the texts are converted here.
  result.exit = tool_kit::ParseArguments(app, arguments, [&] {
    for (const std::string& text : device_texts) {
      const tool_kit::HostAndPort device = tool_kit::ForOption(
          "device", [&] { return tool_kit::ParseHostAndPort(text, kDefaultDevicePort); });
      // Duplicates are compared as parsed, before any resolution, so two different names for one
      // address are not caught here.
      if (std::find(options.devices.begin(), options.devices.end(), device) !=
          options.devices.end()) {
        throw tool_kit::UsageError("device " + device.host + ":" + std::to_string(device.port) +
                                   " is named twice");
      }
      options.devices.push_back(device);
    }
    if (listen_option->count() > 0) {
      tool_kit::ForOption("--listen", [&] { ParseListen(listen_text, options); });
    }
    if (duration_option->count() > 0) {
      // --off is checked first because it sends once and exits. --resend and --interval are still
      // accepted with it.
      if (options.off) throw tool_kit::UsageError("--off sends and exits: --duration has no use");
      options.duration = tool_kit::ForOption(
          "--duration", [&] { return tool_kit::ParseSeconds(duration_text, 0.001); });
    }
    if (resend_option->count() > 0) {
      options.resend_every =
          tool_kit::ForOption("--resend", [&] { return tool_kit::ParseSeconds(resend_text, 0.1); });
    }
    if (interval_option->count() > 0) {
      options.show_every = tool_kit::ForOption(
          "--interval", [&] { return tool_kit::ParseSeconds(interval_text, 0.05); });
    }
  });
  return result;
}

}  // namespace pacewire_monitor
