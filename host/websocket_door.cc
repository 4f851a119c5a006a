#include "host/websocket_door.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "host/device_info.h"
#include "host/origin_policy.h"
#include "host/web_files.h"

namespace host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr const char kPagePath[] = "/page";
constexpr const char kInfoPath[] = "/info";
// An HTTP request of ours carries no body; its head fits easily.
constexpr size_t kMaxRequestHeadBytes = 16 * 1024;
constexpr size_t kMaxRequestBodyBytes = 16 * 1024;
constexpr std::chrono::seconds kHttpIdleTimeout{30};

std::string PeerText(const tcp::socket& socket) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return "?";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

// Everything below runs on the door's thread, except where a comment says not.
class WebSocketDoor::Impl : public std::enable_shared_from_this<WebSocketDoor::Impl> {
 public:
  Impl(const DoorOptions& options, Pages& pages) : options_(options), pages_(pages) {}

  bool Listen(std::string* error);
  void Run() {
    thread_ = std::thread([this] { io_.run(); });
  }
  // Not on the door's thread.
  void Shutdown(std::chrono::milliseconds grace);
  void Stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }
  const DoorOptions& options() const { return options_; }
  Pages& pages() { return pages_; }
  net::io_context& io() { return io_; }

  // One line on stderr, written at once so that other threads' lines do not
  // cut into it.
  template <typename... Args>
  void Report(const char* format, Args... args) {
    char text[1024];
    std::snprintf(text, sizeof text, format, args...);
    const std::string line = options_.program_name + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  // For the HTTP side: whether an upgrade may become the live page, else the
  // status that refuses it and why.
  std::optional<std::pair<http::status, std::string>> RefusalOfUpgrade(
      const http::request<http::string_body>& request) const;
  void PageStarted() { page_live_ = true; }
  void PageEnded();
  bool shutting_down() const { return shutting_down_; }

  // The live page's closing for Shutdown; set by the page session.
  std::function<void()> close_live_page;

 private:
  void Accept();

  const DoorOptions options_;
  Pages& pages_;
  net::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
  bool page_live_ = false;
  bool shutting_down_ = false;
  std::promise<void> page_gone_after_shutdown_;
  bool page_gone_told_ = false;
};

namespace {

using DoorImpl = WebSocketDoor::Impl;

// The live page: one WebSocket connection, its outbox and its frames.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(DoorImpl& door, beast::tcp_stream stream, std::string peer)
      : door_(door), ws_(std::move(stream)), peer_(std::move(peer)) {}

  void Accept(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = door_.options().handshake_timeout;
    ws_.set_option(timeouts);
    // No limit of the stream's own: it would fail the connection as soon as a
    // message's header announces too much, cutting the socket while the page
    // is still sending, so that the page often never reads the close frame.
    // OnRead counts instead and closes with the full close handshake.
    ws_.read_message_max(0);
    ws_.async_accept(
        request, [self = shared_from_this()](beast::error_code error) { self->OnAccepted(error); });
  }

  // Closes with `code` once everything queued has been sent.
  void CloseAfterQueue(websocket::close_code code, const char* reason) {
    close_after_queue_ = websocket::close_reason(code, reason);
    WriteNext();
  }

 private:
  void OnAccepted(beast::error_code error) {
    if (error) {
      door_.Report("page %s: handshake failed: %s", peer_.c_str(), error.message().c_str());
      End();
      return;
    }
    if (door_.shutting_down()) {
      CloseNow(websocket::close_code::going_away, "the program is stopping");
      return;
    }
    door_.Report("page %s connected", peer_.c_str());
    outbox_ = std::make_shared<PageOutbox>(
        door_.options().outgoing_queue_bytes,
        // Called on module threads, possibly after the door has gone: hand the
        // work to the door's thread while it is there.
        [weak_door = door_.weak_from_this(), weak_page = weak_from_this()] {
          if (const auto door = weak_door.lock()) {
            net::post(door->io(), [weak_page] {
              if (const auto self = weak_page.lock()) self->WriteNext();
            });
          }
        });
    door_.close_live_page = [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->CloseAfterQueue(websocket::close_code::going_away, "the program is stopping");
    };
    door_.pages().PageOpened(outbox_);
    Read();
  }

  // Reads the next part of a message; a message arrives in parts, so that one
  // over the limit is refused before it is all in memory.
  void Read() {
    ws_.async_read_some(
        incoming_, kReadPartBytes,
        [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
  }

  void OnRead(beast::error_code error) {
    if (error) {
      if (error == websocket::error::closed) {
        door_.Report("page %s closed the connection (%d%s%s)", peer_.c_str(),
                     static_cast<int>(ws_.reason().code), ws_.reason().reason.empty() ? "" : " ",
                     ws_.reason().reason.c_str());
      } else if (!ended_) {
        door_.Report("page %s: connection lost: %s", peer_.c_str(), error.message().c_str());
      }
      End();
      return;
    }
    if (incoming_.size() > door_.options().max_message_bytes) {
      door_.Report("page %s: a message over %zu bytes; connection closed (1009)", peer_.c_str(),
                   door_.options().max_message_bytes);
      incoming_.consume(incoming_.size());
      CloseNow(websocket::close_code::too_big, "a page message is at most 1 MiB");
      return;  // no more reading: the close reads and drops the rest
    }
    if (ws_.got_binary()) {
      door_.Report("page %s: a binary message; connection closed (1003)", peer_.c_str());
      incoming_.consume(incoming_.size());
      CloseNow(websocket::close_code::unknown_data, "binary messages are not page messages");
      return;  // no more reading: the close reads the page's answer
    }
    if (!ws_.is_message_done()) {
      Read();
      return;
    }
    std::string text = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    door_.pages().PageMessage(std::move(text), ++messages_in_);
    Read();
  }

  void WriteNext() {
    if (ended_ || !outbox_) return;
    // Before the check for a write in flight: a page that stops reading leaves
    // its last write in flight for ever.
    if (outbox_->overflowed()) {
      DropForNotReading();
      return;
    }
    if (writing_ || closing_) return;
    std::optional<std::string> frame = outbox_->Pop();
    if (!frame) {
      if (close_after_queue_) CloseNow(*close_after_queue_);
      return;
    }
    writing_ = true;
    frame_being_written_ = std::move(*frame);
    ws_.text(true);
    ws_.async_write(net::buffer(frame_being_written_),
                    [self = shared_from_this()](beast::error_code error, size_t) {
                      self->writing_ = false;
                      // A write fails once the connection is failing or closing;
                      // the read that is always pending ends the page then.
                      // Ending it here would cut the socket while the stream is
                      // still taking in the rest of a refused message, and the
                      // reset would keep the page from reading its close frame.
                      if (error) return;
                      self->WriteNext();
                    });
  }

  void CloseNow(websocket::close_code code, const std::string& reason) {
    CloseNow(websocket::close_reason(code, reason));
  }
  void CloseNow(const websocket::close_reason& reason) {
    if (closing_ || ended_) return;
    closing_ = true;
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->End(); });
  }

  // The page's outbox overflowed: it stopped reading, so a close frame would
  // wait behind the frames it does not read. Cut the connection instead.
  void DropForNotReading() {
    const PageOutbox::Dropped dropped = outbox_->Close();
    door_.Report(
        "page %s stopped reading: its outgoing queue of %zu bytes is full; connection dropped, "
        "%zu values not delivered",
        peer_.c_str(), outbox_->limit_bytes(), dropped.frames + 1);
    End();
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    if (outbox_) outbox_->Close();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    if (outbox_) {
      door_.close_live_page = nullptr;
      door_.pages().PageClosed();
    }
    door_.PageEnded();
  }

  DoorImpl& door_;
  websocket::stream<beast::tcp_stream> ws_;
  const std::string peer_;
  static constexpr size_t kReadPartBytes = 64 * 1024;
  beast::flat_buffer incoming_;
  std::shared_ptr<PageOutbox> outbox_;  // set once the handshake succeeded
  std::string frame_being_written_;
  std::optional<websocket::close_reason> close_after_queue_;
  int messages_in_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

// One HTTP connection: files, the info endpoint, and upgrades to the page.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(DoorImpl& door, tcp::socket socket)
      : door_(door), peer_(PeerText(socket)), stream_(std::move(socket)) {}

  void Read() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeadBytes);
    parser_->body_limit(kMaxRequestBodyBytes);
    stream_.expires_after(kHttpIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
  }

 private:
  void OnRead(beast::error_code error) {
    if (error == http::error::end_of_stream) return Close();
    if (error) {
      if (error != beast::error::timeout && error != net::error::operation_aborted) {
        Respond(http::status::bad_request, "text/plain", "bad request\n", false);
      }
      return;
    }
    http::request<http::string_body> request = parser_->release();
    if (websocket::is_upgrade(request)) return Upgrade(std::move(request));
    Serve(request);
  }

  void Upgrade(http::request<http::string_body> request) {
    if (auto refusal = door_.RefusalOfUpgrade(request)) {
      door_.Report("page %s refused: %s", peer_.c_str(), refusal->second.c_str());
      Respond(refusal->first, "text/plain", refusal->second + "\n", false);
      return;
    }
    door_.PageStarted();
    std::make_shared<PageSession>(door_, std::move(stream_), peer_)->Accept(std::move(request));
  }

  void Serve(const http::request<http::string_body>& request) {
    const bool keep_alive = request.keep_alive();
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return Respond(http::status::method_not_allowed, "text/plain", "GET only\n", keep_alive);
    }
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path == kInfoPath) {
      return Respond(http::status::ok, "application/json", door_.pages().InfoJson() + "\n",
                     keep_alive, request.method() == http::verb::head);
    }
    if (path == kPagePath) {
      return Respond(http::status::upgrade_required, "text/plain",
                     "the page channel takes WebSocket connections only\n", keep_alive);
    }
    std::optional<std::string> content;
    std::optional<std::string> file;
    if (!door_.options().web_root.empty()) {
      file = WebFilePath(door_.options().web_root, door_.options().home_page, target);
    }
    if (file) content = ReadWholeFile(*file);
    if (!content) return Respond(http::status::not_found, "text/plain", "not found\n", keep_alive);
    Respond(http::status::ok, ContentTypeFor(*file), std::move(*content), keep_alive,
            request.method() == http::verb::head);
  }

  void Respond(http::status status, const std::string& type, std::string body, bool keep_alive,
               bool head_only = false) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-store");
    response->keep_alive(keep_alive);
    response->body() = std::move(body);
    response->prepare_payload();
    if (head_only) response->body().clear();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code error, size_t) {
                        if (error || !response->keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  DoorImpl& door_;
  const std::string peer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

bool WebSocketDoor::Impl::Listen(std::string* error) {
  boost::system::error_code code;
  const net::ip::address_v4 address = net::ip::make_address_v4(options_.address, code);
  if (code) {
    *error = "not an IPv4 address: " + options_.address;
    return false;
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), code);
  if (!code) acceptor_.set_option(net::socket_base::reuse_address(true), code);
  if (!code) acceptor_.bind(endpoint, code);
  if (!code) acceptor_.listen(net::socket_base::max_listen_connections, code);
  if (code) {
    *error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
             code.message();
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  Accept();
  return true;
}

void WebSocketDoor::Impl::Accept() {
  acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error) {
      if (error == net::error::operation_aborted || !acceptor_.is_open()) return;
      Report("accepting a connection failed: %s", error.message().c_str());
    } else {
      std::make_shared<HttpSession>(*this, std::move(socket))->Read();
    }
    Accept();
  });
}

std::optional<std::pair<http::status, std::string>> WebSocketDoor::Impl::RefusalOfUpgrade(
    const http::request<http::string_body>& request) const {
  const std::string target(request.target());
  if (target.substr(0, target.find('?')) != kPagePath) {
    return std::pair(http::status::not_found, "no WebSocket endpoint at " + target);
  }
  std::optional<std::string_view> origin;
  if (const auto field = request.find(http::field::origin); field != request.end()) {
    origin = std::string_view(field->value().data(), field->value().size());
  }
  const OriginPolicy policy{OwnOrigins(options_.address, port_, LocalIPv4Addresses()),
                            options_.allowed_origins};
  if (!OriginAllowed(origin, policy)) {
    return std::pair(http::status::forbidden,
                     "origin " + std::string(*origin) + " is not allowed (see --allow-origin)");
  }
  if (page_live_) {
    return std::pair(http::status::conflict, "another page is connected: one page at a time");
  }
  if (shutting_down_) {
    return std::pair(http::status::service_unavailable, "the program is stopping");
  }
  return std::nullopt;
}

void WebSocketDoor::Impl::PageEnded() {
  page_live_ = false;
  if (shutting_down_ && !page_gone_told_) {
    page_gone_told_ = true;
    page_gone_after_shutdown_.set_value();
  }
}

void WebSocketDoor::Impl::Shutdown(std::chrono::milliseconds grace) {
  std::future<void> page_gone = page_gone_after_shutdown_.get_future();
  net::post(io_, [this] {
    shutting_down_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (close_live_page) {
      close_live_page();
    } else if (!page_live_) {
      PageEnded();
    }
  });
  page_gone.wait_for(grace);
  Stop();
}

std::unique_ptr<WebSocketDoor> WebSocketDoor::Open(const DoorOptions& options, Pages& pages,
                                                   std::string* error) {
  auto impl = std::make_shared<Impl>(options, pages);
  if (!impl->Listen(error)) return nullptr;
  impl->Run();
  return std::unique_ptr<WebSocketDoor>(new WebSocketDoor(std::move(impl)));
}

WebSocketDoor::WebSocketDoor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketDoor::~WebSocketDoor() {
  impl_->Stop();
}

uint16_t WebSocketDoor::port() const {
  return impl_->port();
}

void WebSocketDoor::Shutdown(std::chrono::milliseconds grace) {
  impl_->Shutdown(grace);
}

}  // namespace host
