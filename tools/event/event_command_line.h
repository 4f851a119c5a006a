// cuebell-event's command line: send one event, or listen for events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/parse_outcome.h"
#include "tools/common/value_parsers.h"

namespace cuebell_event {

constexpr char kProgram[] = "cuebell-event";

// An event datagram carries at most this many bytes of text.
constexpr size_t kMaxEventBytes = 255;

struct SendOptions {
  tool_kit::HostAndPort destination;
  std::string text;  // as given; cut to kMaxEventBytes when sent
};

struct ListenOptions {
  std::string bind_address = "0.0.0.0";
  uint16_t port = 0;  // 0: any free port (the one chosen is reported on stderr)
  std::optional<uint64_t> count;
  std::optional<std::chrono::milliseconds> duration;
  bool show_source = false;
};

struct EventOptions {
  enum class Command { kSend, kListen };
  Command command = Command::kSend;
  SendOptions send;      // for kSend
  ListenOptions listen;  // for kListen
};

using CommandLine = tool_kit::ParseOutcome<EventOptions>;

// `arguments` without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The bytes an event datagram carries for `text`: its first kMaxEventBytes
// bytes, like the module cuts it (the cut may fall inside a UTF-8 character).
std::string_view EventBytes(std::string_view text);

}  // namespace cuebell_event
