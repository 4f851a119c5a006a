// The door through which browser pages reach a module: one TCP port that
// serves the WebSocket page endpoint, the example pages and a small info
// endpoint over HTTP. Built on Boost.Beast (see docs/DESIGN.md); no Boost type
// shows in this header.
//
//   GET /page with a WebSocket upgrade  the page channel: one live page at a time
//   GET /info                           what Pages::InfoJson says (JSON)
//   GET /, /FILE                        files of the web folder ("/" is the home page)
//
// Rules at the door, each reported on stderr:
//  - an upgrade whose Origin is not allowed (origin_policy.h) gets 403;
//  - an upgrade while a page is live gets 409; the live page keeps its instance;
//  - a message larger than max_message_bytes closes the connection with 1009,
//    a binary message closes it with 1003;
//  - values wait for the page in a PageOutbox of outgoing_queue_bytes; when it
//    overflows the page has stopped reading, and the connection is dropped.
// Everything the door does runs on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/page_outbox.h"

namespace host {

struct DoorOptions {
  std::string program_name;                  // prefixes stderr lines
  std::string address = "127.0.0.1";         // IPv4; 0.0.0.0 listens on every interface
  uint16_t port = 0;                         // 0: a free port (see WebSocketDoor::port)
  std::vector<std::string> allowed_origins;  // beyond the default ones
  size_t max_message_bytes = size_t{1} << 20;
  size_t outgoing_queue_bytes = size_t{4} << 20;
  std::string web_root;                        // folder of the files served over HTTP; empty: none
  std::string home_page;                       // the file "/" serves, relative to web_root
  std::chrono::seconds handshake_timeout{10};  // opening and closing handshakes
};

class WebSocketDoor {
 public:
  // What the door tells its owner; called on the door's thread, in order.
  class Pages {
   public:
    virtual ~Pages() = default;
    // A page connected; values for it go into `outbox`.
    virtual void PageOpened(std::shared_ptr<PageOutbox> outbox) = 0;
    // One text message of the live page; `number` counts them from 1 per page.
    virtual void PageMessage(std::string text, int number) = 0;
    // The live page is gone (closed, dropped or failed).
    virtual void PageClosed() = 0;
    // The body of GET /info.
    virtual std::string InfoJson() = 0;
  };

  // Binds and listens, then serves on a thread of its own. Nothing, with
  // `error` set, when it cannot (a bad address, the port in use). `pages` must
  // outlive the door.
  static std::unique_ptr<WebSocketDoor> Open(const DoorOptions& options, Pages& pages,
                                             std::string* error);
  // Stops at once: connections are cut, nothing more is told to `pages`.
  ~WebSocketDoor();
  WebSocketDoor(const WebSocketDoor&) = delete;
  WebSocketDoor& operator=(const WebSocketDoor&) = delete;

  uint16_t port() const;
  // Stops taking connections and closes the live page with 1001 (going away)
  // once the values queued for it are sent; waits up to `grace` for it to go.
  void Shutdown(std::chrono::milliseconds grace);

  class Impl;

 private:
  explicit WebSocketDoor(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace host
