// The WebSocket page channel: browser pages reach the module through a
// WebSocketDoor, one page at a time, and each page gets an instance of its own.
//
// A connection opening makes the instance (Init runs; "VERSION" is the first
// frame), each text message is one page message (the JSON of a stdio line),
// each value the instance posts is one text message, and the connection
// closing destroys the instance; values posted after that (its last log
// lines) go to stderr. A message that is not JSON is reported on stderr and
// answered with {"PAGE_CHANNEL_ERROR":"message N: not a JSON value, skipped"};
// the connection goes on. SIGINT and SIGTERM destroy the instance (its last
// values still reach the page), close the page with 1001 and end the program
// with status 0.
#pragma once

#include <string>

#include "host/page_embed.h"
#include "host/websocket_door.h"

namespace host {

// The key of the value the channel itself sends a page about its messages.
constexpr char kPageChannelErrorKey[] = "PAGE_CHANNEL_ERROR";

struct WebSocketChannelOptions {
  DoorOptions door;
  std::string device_ip;  // --device-ip: what /info offers as the device address
  PageEmbed::Attributes attributes;  // every page's embed gets them
};

// Serves pages until a stop signal; stop signals must be blocked already
// (BlockStopSignals). Returns the exit status.
int RunWebSocketChannel(const WebSocketChannelOptions& options);

}  // namespace host
