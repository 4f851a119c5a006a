/*
 * Builds the cuebell-event command line with CLI11, with a "send" and a "listen" subcommand that
 * gather their values as raw strings. After CLI11 has parsed, the lambda given to ParseArguments
 * turns those strings into EventOptions with the tool_kit parsers. Each call is wrapped in
 * ForOption, so a bad value's message starts with the option's name. EventBytes gives the slice of
 * a text that a send puts on the wire.
 */
#include "tools/event/event_command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "tools/common/parse_arguments.h"

namespace cuebell_event {
namespace {

constexpr char kDescription[] =
    "cuebell-event: sends and receives Cuebell event datagrams (plain text, at most 255 bytes,\n"
    "no header).";

constexpr char kFooter[] =
    "Examples:\n"
    "  cuebell-event send 127.0.0.1:55555 doorbell\n"
    "  cuebell-event listen 55555 --count 1\n"
    "\n"
    "Run 'cuebell-event send --help' or 'cuebell-event listen --help' for the details.\n"
    "Exit status: 0 when done, 1 when the network refuses, 2 on a bad argument.";

constexpr char kSendFooter[] =
    "TEXT is sent as its bytes, without a terminating zero. A text longer than 255 bytes is\n"
    "cut to its first 255 bytes, with a warning on stderr, as the module would cut it.\n"
    "Broadcast is allowed on the socket only when HOST is typed as 255.255.255.255 or as the\n"
    "broadcast address of one of this machine's interfaces; any other broadcast is refused by\n"
    "the kernel.";

constexpr char kListenFooter[] =
    "Each datagram is printed as one line, all of its bytes: printable ASCII and printable\n"
    "UTF-8 as they are, a backslash as \\\\, any other byte (control bytes, zero bytes, broken\n"
    "UTF-8) as \\xHH. The module itself reads an event only up to its first zero byte and\n"
    "keeps at most 255 bytes. When the socket is bound, 'cuebell-event: listening on\n"
    "ADDRESS:PORT' goes to stderr (PORT 0 picks a free port). Ends after --count events,\n"
    "after --duration, or on SIGINT/SIGTERM, with exit status 0.";

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  EventOptions& options = result.options;
  CLI::App app(kDescription, kProgram);
  app.footer(kFooter);
  // Exactly one subcommand is required, so the else branch below can treat any parse without send
  // as listen.
  app.require_subcommand(1);

  // Kept as text and converted after parsing, so the messages come from the shared parsers.
  std::string destination_text, port_text, count_text, duration_text;
  CLI::App* send = app.add_subcommand("send", "Send one event datagram");
  send->footer(kSendFooter);
  send->add_option("HOST:PORT", destination_text, "Where to send it")->required()->type_name("");
  send->add_option("TEXT", options.send.text, "The event text")->required()->type_name("");

  CLI::App* listen = app.add_subcommand("listen", "Print the event datagrams that arrive");
  listen->footer(kListenFooter);
  listen->add_option("PORT", port_text, "UDP port to listen on, 0 for any free one")
      ->required()
      ->type_name("");
  listen
      ->add_option("--bind", options.listen.bind_address,
                   "Local IPv4 address to listen on (default 0.0.0.0)")
      ->type_name("ADDRESS");
  CLI::Option* count_option =
      listen->add_option("--count", count_text, "Stop after N events")->type_name("N");
  CLI::Option* duration_option =
      listen->add_option("--duration", duration_text, "Stop after this many seconds")
          ->type_name("SECONDS");
  listen->add_flag("--source", options.listen.show_source,
                   "Begin each line with the sender's ADDRESS:PORT and a space");

  result.exit = tool_kit::ParseArguments(app, arguments, [&] {
    if (send->parsed()) {
      options.command = EventOptions::Command::kSend;
      options.send.destination = tool_kit::ForOption(
          "send", [&] { return tool_kit::ParseHostAndPort(destination_text, std::nullopt); });
    } else {
      options.command = EventOptions::Command::kListen;
      options.listen.port =
          tool_kit::ForOption("listen", [&] { return tool_kit::ParsePort(port_text, true); });
      tool_kit::ForOption("--bind",
                          [&] { return tool_kit::ParseIpv4Address(options.listen.bind_address); });
      // Set only when given; an absent --count leaves the optional empty, and Listen then has no
      // limit.
      if (count_option->count() > 0) {
        options.listen.count = tool_kit::ForOption(
            "--count", [&] { return tool_kit::ParseWholeNumber(count_text, 1, 1'000'000'000); });
      }
      if (duration_option->count() > 0) {
        options.listen.duration = tool_kit::ForOption(
            "--duration", [&] { return tool_kit::ParseSeconds(duration_text, 0.001); });
      }
    }
  });
  return result;
}

std::string_view EventBytes(std::string_view text) {
  // A view into `text`, so it is valid only while the caller's string lives; a 300-byte text gives
  // its first 255 bytes.
  return text.substr(0, std::min(text.size(), kMaxEventBytes));
}

}  // namespace cuebell_event
