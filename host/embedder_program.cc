/*
 * Parses an embedder program's command line and runs its module on either the stdio or the
 * WebSocket page channel. CLI11 reads the options into a WebSocketChannelOptions, and the
 * attribute flags become the embed's attributes. Only after that are stop signals blocked and the
 * chosen channel started. Options that only make sense for WebSocket are refused without
 * --websocket, and the listen address is parsed only on the WebSocket path.
 */
#include "host/embedder_program.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/utils.h"
#include "host/stdio_channel.h"
#include "host/stop_signals.h"
#include "host/websocket_channel.h"

namespace host {

namespace {

constexpr char kDefaultAddress[] = "127.0.0.1";

// "[ADDR:]PORT" into options; an empty text means the defaults. A one-line
// reason when it is not that.
std::optional<std::string> ReadListenAddress(const std::string& text, uint16_t default_port,
                                             DoorOptions* door) {
  // The defaults are written first, so an empty text leaves them in place and a text without a
  // colon keeps the default address.
  door->address = kDefaultAddress;
  door->port = default_port;
  if (text.empty()) return std::nullopt;
  const size_t colon = text.rfind(':');
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  if (colon != std::string::npos) door->address = text.substr(0, colon);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must consume every character, so "80x" is refused, and "70000" parses but fails the
  // 65535 check.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return "--websocket takes [ADDR:]PORT, a port from 0 to 65535: " + text;
  }
  door->port = static_cast<uint16_t>(value);
  // ":8080" leaves an empty address; the port is checked first, so a bad port is reported ahead of
  // an empty address.
  if (door->address.empty()) return "--websocket takes [ADDR:]PORT with an IPv4 ADDR: " + text;
  return std::nullopt;
}

}  // namespace

int RunEmbedderProgram(int argc, char** argv, const EmbedderProgram& program) {
  const std::string port_text = std::to_string(program.default_websocket_port);
  CLI::App app(std::string(program.description) +
                   "\n\nPage channel on stdio (the default): each stdin line is one JSON page "
                   "message; every value the module posts is one JSON line on stdout. End of "
                   "input, SIGINT or SIGTERM end the embed.\n\nPage channel on WebSocket "
                   "(--websocket): a browser page connects to ws://ADDR:PORT/page; the "
                   "connection is the embed, one text message per page message and per posted "
                   "value. The same port serves the example page at http://ADDR:PORT/ and the "
                   "device's addresses at /info. SIGINT or SIGTERM close the page (1001) and end "
                   "the program.",
               program.name);
  app.set_version_flag("--version", std::string(program.name) + " " + GetVersion());

  std::string listen;
  bool websocket = false;
  WebSocketChannelOptions options;
  // The option is in KiB while the door counts bytes; the default comes from the options' own byte
  // default and is multiplied back before the channel runs.
  size_t outgoing_queue_kib = options.door.outgoing_queue_bytes / 1024;
  // expected(0, 1) lets --websocket come without a value; listen then stays empty and
  // ReadListenAddress applies both defaults.
  app.add_option_function<std::string>(
         "--websocket",
         [&](const std::string& value) {
           websocket = true;
           listen = value;
         },
         "Serve browser pages at ws://ADDR:PORT/page instead of stdio (ADDR defaults to " +
             std::string(kDefaultAddress) + ", PORT to " + port_text +
             "; 0.0.0.0 for every "
             "interface, 0 for a free port)")
      ->type_name("[ADDR:]PORT")
      ->expected(0, 1);
  app.add_option("--allow-origin", options.door.allowed_origins,
                 "Also let pages of this origin in (repeatable), e.g. http://10.0.0.5:8080; "
                 "by default only null (a file), localhost, 127.0.0.1 and the program's own "
                 "pages are")
      ->type_name("ORIGIN");
  app.add_option("--device-ip", options.device_ip,
                 "The address /info offers the page as the device's; auto for the first "
                 "non-loopback address (default: the --websocket address, or auto when that "
                 "is 0.0.0.0)")
      ->type_name("IPV4");
  app.add_option("--web-root", options.door.web_root, "Folder of the pages served over HTTP")
      ->default_val(PW_WEB_ROOT)
      ->type_name("DIR");
  app.add_option("--outgoing-queue-kib", outgoing_queue_kib,
                 "Values waiting for a page that does not read, at most; when full the "
                 "page is dropped")
      ->default_val(outgoing_queue_kib)
      ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  // One entry per flag, set by that flag's callback during parsing; giving a flag twice just sets
  // it again.
  std::vector<bool> attribute_given(program.attribute_flags.size(), false);
  for (size_t i = 0; i < program.attribute_flags.size(); ++i) {
    const AttributeFlag& attribute = program.attribute_flags[i];
    app.add_flag_callback(
        attribute.flag, [&attribute_given, i] { attribute_given[i] = true; }, attribute.help);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help, the version or the error; status 0 (help, version) is passed on,
    // and any other becomes 2, like the usage errors below.
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  // The queue option is checked with count because it has a default, so its value alone cannot
  // show whether it was given.
  const bool websocket_only_options = !options.door.allowed_origins.empty() ||
                                      !options.device_ip.empty() ||
                                      app.count("--outgoing-queue-kib") > 0;
  if (!websocket && websocket_only_options) {
    std::fprintf(stderr,
                 "%s: --allow-origin, --device-ip and --outgoing-queue-kib need --websocket\n",
                 program.name);
    return 2;
  }

  PageEmbed::Attributes attributes;
  for (size_t i = 0; i < program.attribute_flags.size(); ++i) {
    // An attribute is added when its flag was given, or on WebSocket when it is marked
    // always_on_websocket.
    if (!attribute_given[i] && !(websocket && program.attribute_flags[i].always_on_websocket)) {
      continue;
    }
    attributes.emplace_back(program.attribute_flags[i].attribute, program.attribute_flags[i].value);
  }

  BlockStopSignals();  // before any thread starts, so every thread inherits it
  if (!websocket) return RunStdioChannel(program.name, std::move(attributes));
  options.attributes = std::move(attributes);

  // A bad listen address returns 2 before the channel starts, though the signals are already
  // blocked.
  if (auto problem = ReadListenAddress(listen, program.default_websocket_port, &options.door)) {
    std::fprintf(stderr, "%s: %s\n", program.name, problem->c_str());
    return 2;
  }
  options.door.program_name = program.name;
  options.door.home_page = program.home_page;
  // The same limit the stdio reader applies to one line.
  options.door.max_message_bytes = kMaxPageMessageBytes;
  options.door.outgoing_queue_bytes = outgoing_queue_kib * 1024;
  return RunWebSocketChannel(options);
}

}  // namespace host
