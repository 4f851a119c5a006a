#include "platform/posix/udp_socket.h"

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/posix/clocks.h"
#include "platform/posix/error_mapping.h"
#include "platform/posix/network.h"
#include "platform/pp_errors.h"
#include "platform/udp_socket.h"

namespace posix {

// Options asked for so far; those given before Bind are applied when the
// kernel socket is made.
struct SocketOptions {
  bool reuse_address = false;
  std::optional<bool> broadcast;
  std::optional<int> send_buffer_size;
  std::optional<int> receive_buffer_size;
};

namespace {

using asio::ip::udp;
using Loop = std::shared_ptr<pp::LoopBackend>;

udp::endpoint ToEndpoint(const pp::NetAddress& address) {
  return udp::endpoint(asio::ip::address_v4(address.address_host_order()),
                       address.port_host_order());
}

pp::NetAddress ToNetAddress(const udp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  return pp::NetAddress::FromHostOrder(address.is_v4() ? address.to_v4().to_uint() : 0,
                                       endpoint.port());
}

// PP_OK when `value` suits option `name`.
int32_t CheckOption(int32_t name, const pp::Var& value) {
  switch (name) {
    case PP_UDPSOCKET_OPTION_ADDRESS_REUSE:
    case PP_UDPSOCKET_OPTION_BROADCAST:
      return value.is_bool() ? PP_OK : PP_ERROR_BADARGUMENT;
    case PP_UDPSOCKET_OPTION_SEND_BUFFER_SIZE:
    case PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE:
      return value.is_int() && value.AsInt() > 0 ? PP_OK : PP_ERROR_BADARGUMENT;
    default:
      return PP_ERROR_BADARGUMENT;
  }
}

void Record(SocketOptions& options, int32_t name, const pp::Var& value) {
  switch (name) {
    case PP_UDPSOCKET_OPTION_ADDRESS_REUSE:
      options.reuse_address = value.AsBool();
      break;
    case PP_UDPSOCKET_OPTION_BROADCAST:
      options.broadcast = value.AsBool();
      break;
    case PP_UDPSOCKET_OPTION_SEND_BUFFER_SIZE:
      options.send_buffer_size = value.AsInt();
      break;
    case PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE:
      options.receive_buffer_size = value.AsInt();
      break;
    default:
      break;
  }
}

// Applies the options that may change on an open socket.
std::error_code Apply(udp::socket& socket, const SocketOptions& options) {
  std::error_code error;
  if (options.broadcast) socket.set_option(udp::socket::broadcast(*options.broadcast), error);
  if (!error && options.send_buffer_size) {
    socket.set_option(udp::socket::send_buffer_size(*options.send_buffer_size), error);
  }
  if (!error && options.receive_buffer_size) {
    socket.set_option(udp::socket::receive_buffer_size(*options.receive_buffer_size), error);
  }
  return error;
}

// Asks the kernel to stamp every datagram with its receive time.
std::error_code EnableReceiveTimeStamps(udp::socket& socket) {
  const int on = 1;
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

// One datagram read from a socket that is ready, without waiting.
struct ReadResult {
  std::error_code error;  // would_block when there was nothing after all
  size_t bytes = 0;
  bool truncated = false;
  udp::endpoint source;
  int64_t arrival_monotonic_us = 0;
};

ReadResult ReadDatagram(udp::socket& socket, std::vector<char>& storage) {
  ReadResult read;
  iovec data{storage.data(), storage.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = read.source.data();
  message.msg_namelen = static_cast<socklen_t>(read.source.capacity());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  if (received < 0) {
    read.error = std::error_code(errno, std::system_category());
    return read;
  }
  read.bytes = static_cast<size_t>(received);
  read.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  read.source.resize(message.msg_namelen);
  read.arrival_monotonic_us = MonotonicMicrosNow();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      read.arrival_monotonic_us = WallStampToMonotonicMicros(
          static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000);
    }
  }
  return read;
}

}  // namespace

// The socket proper, shared by its handle and by every operation under way,
// so that it outlives a handle released while an operation is pending.
// `socket_` is touched only on the network thread; everything else is guarded
// by `mutex_`.
class UDPSocketCore : public std::enable_shared_from_this<UDPSocketCore> {
 public:
  explicit UDPSocketCore(Network& network) : network_(network), socket_(network.io()) {}

  int32_t Bind(const pp::NetAddress& address, const pp::CompletionCallback& callback);
  int32_t SetOption(int32_t name, const pp::Var& value, const pp::CompletionCallback& callback);
  int32_t SendTo(const char* buffer, int32_t num_bytes, const pp::NetAddress& address,
                 const pp::CompletionCallback& callback);
  int32_t RecvFrom(char* buffer, int32_t num_bytes, int64_t* arrival_monotonic_us,
                   const pp::CompletionCallbackWithOutput<pp::NetAddress>& callback);
  void Close();
  pp::NetAddress bound_address() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::kBound ? bound_address_ : pp::NetAddress();
  }

 private:
  enum class State { kUnbound, kBinding, kBound, kClosed };

  struct Receive {
    Loop loop;
    char* destination;
    int64_t* arrival_destination;  // may be null
    std::vector<char> storage;     // the kernel writes here, on the network thread
    udp::endpoint source;
    int64_t arrival_monotonic_us = 0;
    pp::CompletionCallbackWithOutput<pp::NetAddress> callback;
  };

  // Network thread.
  void StartBind(const udp::endpoint& endpoint, const Loop& loop,
                 const pp::CompletionCallback& callback);
  void StartSend(const std::shared_ptr<std::vector<char>>& bytes, const udp::endpoint& endpoint,
                 const Loop& loop, const pp::CompletionCallback& callback);
  void StartReceive(const std::shared_ptr<Receive>& receive);
  void ReadWhenReady(const std::shared_ptr<Receive>& receive);
  void FinishReceive(const std::shared_ptr<Receive>& receive, int32_t result);

  // An option change or send handed to the network thread has been carried
  // out (or given up).
  void LeaveNetworkQueue();
  // Runs `callback` on `loop` with `result`, or with PP_ERROR_ABORTED if the
  // socket has been closed by then.
  void Complete(const Loop& loop, const pp::CompletionCallback& callback, int32_t result);
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::kClosed;
  }

  Network& network_;
  udp::socket socket_;
  std::mutex mutex_;
  State state_ = State::kUnbound;
  bool receive_pending_ = false;
  SocketOptions options_;
  pp::NetAddress bound_address_;
  // The socket's descriptor, for sends from the caller's thread: open while
  // state_ is kBound (Close leaves kBound before the network thread closes it).
  int bound_handle_ = -1;
  // Option changes and sends handed to the network thread and not yet carried
  // out there: while there are any, a send joins them, so that operations
  // still reach the kernel in call order.
  int queued_on_network_ = 0;
};

int32_t UDPSocketCore::Bind(const pp::NetAddress& address, const pp::CompletionCallback& callback) {
  Loop loop = CurrentLoop();
  if (!loop) return PP_ERROR_NO_MESSAGE_LOOP;
  if (address.is_null()) return PP_ERROR_BADARGUMENT;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kBinding) return PP_ERROR_INPROGRESS;
    if (state_ != State::kUnbound) return PP_ERROR_FAILED;
    state_ = State::kBinding;
  }
  network_.Run([self = shared_from_this(), endpoint = ToEndpoint(address), loop, callback] {
    self->StartBind(endpoint, loop, callback);
  });
  return PP_OK_COMPLETIONPENDING;
}

void UDPSocketCore::StartBind(const udp::endpoint& endpoint, const Loop& loop,
                              const pp::CompletionCallback& callback) {
  SocketOptions options;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed = state_ == State::kClosed;
    options = options_;
  }
  std::error_code error;
  udp::endpoint local;
  if (!closed) {
    socket_.open(udp::v4(), error);
    if (!error && options.reuse_address)
      socket_.set_option(udp::socket::reuse_address(true), error);
    if (!error) error = Apply(socket_, options);
    if (!error) error = EnableReceiveTimeStamps(socket_);
    if (!error) socket_.bind(endpoint, error);
    if (!error) local = socket_.local_endpoint(error);
    if (error) {
      std::error_code ignored;
      socket_.close(ignored);
    }
  }
  const int32_t result = closed ? PP_ERROR_ABORTED : ToPPError(error);
  const int handle = result == PP_OK ? socket_.native_handle() : -1;
  // The socket counts as bound from the moment its owner learns it is, so
  // that what a caller may do next does not depend on thread timing.
  PostToLoop(loop, [self = shared_from_this(), callback, result, local, handle] {
    int32_t delivered = result;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->state_ == State::kClosed) {
        delivered = PP_ERROR_ABORTED;
      } else {
        self->state_ = result == PP_OK ? State::kBound : State::kUnbound;
        self->bound_address_ = ToNetAddress(local);
        self->bound_handle_ = handle;
      }
    }
    callback.Run(delivered);
  });
}

int32_t UDPSocketCore::SetOption(int32_t name, const pp::Var& value,
                                 const pp::CompletionCallback& callback) {
  Loop loop = CurrentLoop();
  if (!loop) return PP_ERROR_NO_MESSAGE_LOOP;
  if (const int32_t check = CheckOption(name, value); check != PP_OK) return check;
  SocketOptions change;
  Record(change, name, value);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kClosed) return PP_ERROR_FAILED;
    if (name == PP_UDPSOCKET_OPTION_ADDRESS_REUSE && state_ != State::kUnbound) {
      return PP_ERROR_FAILED;
    }
    Record(options_, name, value);
    ++queued_on_network_;
  }
  network_.Run([self = shared_from_this(), change, loop, callback] {
    // Not open yet: the bind applies it.
    const std::error_code error =
        self->socket_.is_open() ? Apply(self->socket_, change) : std::error_code();
    self->LeaveNetworkQueue();
    self->Complete(loop, callback, ToPPError(error));
  });
  return PP_OK_COMPLETIONPENDING;
}

int32_t UDPSocketCore::SendTo(const char* buffer, int32_t num_bytes, const pp::NetAddress& address,
                              const pp::CompletionCallback& callback) {
  Loop loop = CurrentLoop();
  if (!loop) return PP_ERROR_NO_MESSAGE_LOOP;
  if (num_bytes < 0 || (num_bytes > 0 && !buffer) || address.is_null()) {
    return PP_ERROR_BADARGUMENT;
  }
  const udp::endpoint endpoint = ToEndpoint(address);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kBound) return PP_ERROR_FAILED;
    // Sent at once, from the caller's thread: a datagram that tells the time
    // (a sync packet's play time) must leave when it was written, not when
    // the network thread next runs, which on a busy machine can be tens of
    // milliseconds later.
    if (queued_on_network_ == 0) {
      const ssize_t sent = sendto(bound_handle_, buffer, static_cast<size_t>(num_bytes),
                                  MSG_DONTWAIT | MSG_NOSIGNAL, endpoint.data(), endpoint.size());
      if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        Complete(loop, callback,
                 sent >= 0 ? static_cast<int32_t>(sent)
                           : ToPPError(std::error_code(errno, std::system_category())));
        return PP_OK_COMPLETIONPENDING;
      }
    }
    // The kernel's send queue is full, or earlier operations are queued: the
    // network thread sends once there is room, after them.
    ++queued_on_network_;
  }
  auto bytes = std::make_shared<std::vector<char>>(buffer, buffer + num_bytes);
  network_.Run([self = shared_from_this(), bytes, endpoint, loop, callback] {
    self->StartSend(bytes, endpoint, loop, callback);
  });
  return PP_OK_COMPLETIONPENDING;
}

void UDPSocketCore::LeaveNetworkQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  --queued_on_network_;
}

void UDPSocketCore::StartSend(const std::shared_ptr<std::vector<char>>& bytes,
                              const udp::endpoint& endpoint, const Loop& loop,
                              const pp::CompletionCallback& callback) {
  if (!socket_.is_open()) {  // closed since the call
    LeaveNetworkQueue();
    Complete(loop, callback, PP_ERROR_ABORTED);
    return;
  }
  socket_.async_send_to(asio::buffer(*bytes), endpoint,
                        [self = shared_from_this(), bytes, loop, callback](
                            const std::error_code& error, std::size_t sent) {
                          self->LeaveNetworkQueue();
                          self->Complete(loop, callback,
                                         error ? ToPPError(error) : static_cast<int32_t>(sent));
                        });
}

int32_t UDPSocketCore::RecvFrom(char* buffer, int32_t num_bytes, int64_t* arrival_monotonic_us,
                                const pp::CompletionCallbackWithOutput<pp::NetAddress>& callback) {
  Loop loop = CurrentLoop();
  if (!loop) return PP_ERROR_NO_MESSAGE_LOOP;
  if (!buffer || num_bytes <= 0) return PP_ERROR_BADARGUMENT;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kBound) return PP_ERROR_FAILED;
    if (receive_pending_) return PP_ERROR_INPROGRESS;
    receive_pending_ = true;
  }
  auto receive =
      std::make_shared<Receive>(Receive{loop,
                                        buffer,
                                        arrival_monotonic_us,
                                        std::vector<char>(static_cast<size_t>(num_bytes)),
                                        {},
                                        0,
                                        callback});
  network_.Run([self = shared_from_this(), receive] { self->StartReceive(receive); });
  return PP_OK_COMPLETIONPENDING;
}

void UDPSocketCore::StartReceive(const std::shared_ptr<Receive>& receive) {
  if (!socket_.is_open()) {  // closed since the call
    FinishReceive(receive, PP_ERROR_ABORTED);
    return;
  }
  // Waits for the socket to be readable, then reads with recvmsg, which hands
  // over the kernel's receive time stamp with the datagram.
  socket_.async_wait(udp::socket::wait_read,
                     [self = shared_from_this(), receive](const std::error_code& error) {
                       if (error) {
                         self->FinishReceive(receive, ToPPError(error));
                       } else {
                         self->ReadWhenReady(receive);
                       }
                     });
}

void UDPSocketCore::ReadWhenReady(const std::shared_ptr<Receive>& receive) {
  const ReadResult read = ReadDatagram(socket_, receive->storage);
  const bool nothing_after_all = read.error == std::errc::operation_would_block ||
                                 read.error == std::errc::resource_unavailable_try_again;
  if ((nothing_after_all || (read.error && IsLeftoverICMPError(read.error))) && socket_.is_open()) {
    StartReceive(receive);
    return;
  }
  int32_t result;
  if (!read.error) {
    // A longer datagram is cut to the buffer: keep what fitted.
    result = static_cast<int32_t>(read.truncated ? receive->storage.size() : read.bytes);
    receive->source = read.source;
    receive->arrival_monotonic_us = read.arrival_monotonic_us;
  } else if (IsTruncation(read.error)) {
    result = static_cast<int32_t>(receive->storage.size());
  } else {
    result = ToPPError(read.error);
  }
  FinishReceive(receive, result);
}

void UDPSocketCore::FinishReceive(const std::shared_ptr<Receive>& receive, int32_t result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receive_pending_ = false;
  }
  // The loop leaves the operation first: work queued on a loop must not own
  // that loop, or a loop that quits with it still queued would never be freed.
  const Loop loop = std::move(receive->loop);
  PostToLoop(loop, [self = shared_from_this(), receive, result] {
    int32_t delivered = result;
    {
      // Under the lock, so that a Close that has returned is never followed
      // by a write into the caller's buffer.
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->state_ == State::kClosed) {
        delivered = PP_ERROR_ABORTED;
      } else if (result > 0) {
        std::memcpy(receive->destination, receive->storage.data(), static_cast<size_t>(result));
      }
    }
    if (delivered >= 0) {
      if (pp::NetAddress* source = receive->callback.output())
        *source = ToNetAddress(receive->source);
      if (receive->arrival_destination) {
        *receive->arrival_destination = receive->arrival_monotonic_us;
      }
    }
    receive->callback.Run(delivered);
  });
}

void UDPSocketCore::Complete(const Loop& loop, const pp::CompletionCallback& callback,
                             int32_t result) {
  PostToLoop(loop, [self = shared_from_this(), callback, result] {
    callback.Run(self->closed() ? PP_ERROR_ABORTED : result);
  });
}

void UDPSocketCore::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    receive_pending_ = false;
  }
  // Pending operations end with operation_aborted, and complete as aborted.
  network_.Run([self = shared_from_this()] {
    std::error_code ignored;
    self->socket_.close(ignored);
  });
}

UDPSocket::UDPSocket(Network& network) : core_(std::make_shared<UDPSocketCore>(network)) {}

UDPSocket::~UDPSocket() {
  core_->Close();
}

int32_t UDPSocket::Bind(const pp::NetAddress& address, const pp::CompletionCallback& callback) {
  return core_->Bind(address, callback);
}

int32_t UDPSocket::SetOption(int32_t name, const pp::Var& value,
                             const pp::CompletionCallback& callback) {
  return core_->SetOption(name, value, callback);
}

int32_t UDPSocket::SendTo(const char* buffer, int32_t num_bytes, const pp::NetAddress& address,
                          const pp::CompletionCallback& callback) {
  return core_->SendTo(buffer, num_bytes, address, callback);
}

int32_t UDPSocket::RecvFrom(char* buffer, int32_t num_bytes, int64_t* arrival_monotonic_us,
                            const pp::CompletionCallbackWithOutput<pp::NetAddress>& callback) {
  return core_->RecvFrom(buffer, num_bytes, arrival_monotonic_us, callback);
}

void UDPSocket::Close() {
  core_->Close();
}

pp::NetAddress UDPSocket::GetBoundAddress() const {
  return core_->bound_address();
}

}  // namespace posix
