#include "platform/posix/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/posix/asio_loop.h"
#include "platform/posix/clocks.h"
#include "platform/posix/error_mapping.h"
#include "platform/posix/network.h"
#include "platform/posix/stamped_read.h"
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

using Loop = std::shared_ptr<pp::LoopBackend>;

sockaddr_in ToSockaddr(const pp::NetAddress& address) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_addr.s_addr = htonl(address.address_host_order());
  socket_address.sin_port = htons(address.port_host_order());
  return socket_address;
}

pp::NetAddress ToNetAddress(const sockaddr_in& socket_address) {
  return pp::NetAddress::FromHostOrder(ntohl(socket_address.sin_addr.s_addr),
                                       ntohs(socket_address.sin_port));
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

std::error_code LastError() {
  return std::error_code(errno, std::system_category());
}

std::error_code SetIntOption(int fd, int name, int value) {
  return setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) == 0 ? std::error_code()
                                                                     : LastError();
}

// Applies the options that may change on an open socket.
std::error_code Apply(int fd, const SocketOptions& options) {
  std::error_code error;
  if (options.broadcast) error = SetIntOption(fd, SO_BROADCAST, *options.broadcast ? 1 : 0);
  if (!error && options.send_buffer_size) {
    error = SetIntOption(fd, SO_SNDBUF, *options.send_buffer_size);
  }
  if (!error && options.receive_buffer_size) {
    error = SetIntOption(fd, SO_RCVBUF, *options.receive_buffer_size);
  }
  return error;
}

bool WouldBlock(const std::error_code& error) {
  return error == std::errc::operation_would_block ||
         error == std::errc::resource_unavailable_try_again;
}

// One datagram read without waiting, straight into the caller's buffer.
struct ReadResult {
  std::error_code error;  // would_block when there was nothing after all
  size_t bytes = 0;
  bool truncated = false;
  pp::NetAddress source;
  int64_t arrival_monotonic_us = 0;
};

ReadResult ReadDatagram(int fd, char* buffer, size_t capacity) {
  const StampedRead stamped = ReadStamped(fd, buffer, capacity);
  ReadResult read;
  if (stamped.error != 0) {
    read.error = std::error_code(stamped.error, std::system_category());
    return read;
  }
  read.bytes = stamped.bytes;
  read.truncated = stamped.truncated;
  read.source = ToNetAddress(stamped.source);
  read.arrival_monotonic_us = stamped.kernel_arrival_wall_us
                                  ? WallStampToMonotonicMicros(*stamped.kernel_arrival_wall_us)
                                  : MonotonicMicrosNow();
  return read;
}

}  // namespace

// The socket proper, shared by its handle and by every operation under way,
// so that it outlives a handle released while an operation is pending.
//
// The kernel socket is a plain descriptor: made, bound, set and closed on the
// network thread, in the order of the calls; read by the loop that asked for
// a receive, which also waits for it; written by the thread that sends. No
// thread waits on it but the one with a receive pending, so a datagram wakes
// that thread alone. `socket_fd_` and what waits for writing are touched only
// on the network thread; everything else is guarded by `mutex_`.
class UDPSocketCore : public std::enable_shared_from_this<UDPSocketCore> {
 public:
  explicit UDPSocketCore(Network& network) : network_(network) {}
  ~UDPSocketCore() { CloseDescriptors(); }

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

  // One receive, owned only by work queued on the loop that asked: it is
  // read, waited for and completed there, and never touched elsewhere.
  struct Receive {
    AsioLoop& loop;
    char* destination;
    size_t capacity;
    int64_t* arrival_destination;  // may be null
    pp::CompletionCallbackWithOutput<pp::NetAddress> callback;
    // Waits on the asking loop for the socket to be readable: a copy of its
    // readiness set, registered with that loop.
    std::unique_ptr<asio::posix::stream_descriptor> readable;
  };

  // A send the kernel could not take at once, waiting on the network thread.
  struct WaitingSend {
    std::vector<char> bytes;
    sockaddr_in destination;
    Loop loop;
    pp::CompletionCallback callback;
  };

  // Network thread.
  void StartBind(const sockaddr_in& address, const Loop& loop,
                 const pp::CompletionCallback& callback);
  void SendWaiting();
  void CloseOnNetworkThread();
  void CloseDescriptors();

  // The asking loop.
  void TryRead(const std::shared_ptr<Receive>& receive);
  void WaitReadable(const std::shared_ptr<Receive>& receive, int copy_of_fd);
  void FinishReceive(const std::shared_ptr<Receive>& receive, int32_t result);

  // Runs `callback` on `loop` with `result`, or with PP_ERROR_ABORTED if the
  // socket has been closed by then.
  void Complete(const Loop& loop, const pp::CompletionCallback& callback, int32_t result);
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::kClosed;
  }

  Network& network_;
  int socket_fd_ = -1;
  // An epoll set holding the socket alone: readable while a datagram waits.
  // A loop waits on a copy of it rather than on a copy of the socket, which
  // would keep the socket, and its port, open after Close.
  int readiness_fd_ = -1;
  std::deque<WaitingSend> waiting_sends_;
  std::unique_ptr<asio::posix::stream_descriptor> writable_;  // while sends wait
  std::mutex mutex_;
  State state_ = State::kUnbound;
  bool receive_pending_ = false;
  int fd_ = -1;              // the kernel socket while kBound, used on the asking threads
  int fd_readiness_ = -1;    // its readiness_fd_
  int sends_waiting_ = 0;    // sends handed to the network thread, not yet sent
  int options_waiting_ = 0;  // option changes handed to it, not yet applied
  // The pending receive and its loop, for Close to end its wait there.
  std::weak_ptr<Receive> receive_;
  std::weak_ptr<pp::LoopBackend> receive_loop_;
  // The readiness wait of the latest receive, kept for the next one on the
  // same loop. It keeps that loop, and so the event loop it is registered
  // with, alive; it goes first (members go in reverse order). Destroying a
  // wait with nothing pending is safe on any thread.
  std::shared_ptr<AsioLoop> parked_loop_;
  std::unique_ptr<asio::posix::stream_descriptor> parked_readable_;
  SocketOptions options_;
  pp::NetAddress bound_address_;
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
  network_.Run([self = shared_from_this(), address = ToSockaddr(address), loop, callback] {
    self->StartBind(address, loop, callback);
  });
  return PP_OK_COMPLETIONPENDING;
}

void UDPSocketCore::StartBind(const sockaddr_in& address, const Loop& loop,
                              const pp::CompletionCallback& callback) {
  SocketOptions options;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed = state_ == State::kClosed;
    options = options_;
  }
  std::error_code error;
  sockaddr_in local{};
  int fd = -1;
  int readiness = -1;
  if (!closed) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) error = LastError();
    if (!error && options.reuse_address) error = SetIntOption(fd, SO_REUSEADDR, 1);
    if (!error) error = Apply(fd, options);
    // The kernel stamps every datagram with its receive time.
    if (!error) error = SetIntOption(fd, SO_TIMESTAMPNS, 1);
    if (!error && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = LastError();
    }
    socklen_t length = sizeof local;
    if (!error && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      error = LastError();
    }
    if (!error) {
      readiness = epoll_create1(EPOLL_CLOEXEC);
      epoll_event readable{};
      readable.events = EPOLLIN;
      if (readiness < 0 || epoll_ctl(readiness, EPOLL_CTL_ADD, fd, &readable) != 0) {
        error = LastError();
      }
    }
    socket_fd_ = fd;
    readiness_fd_ = readiness;
    if (error) CloseDescriptors();
    fd = socket_fd_;
    readiness = readiness_fd_;
  }
  const int32_t result = closed ? PP_ERROR_ABORTED : ToPPError(error);
  // The socket counts as bound from the moment its owner learns it is, so
  // that what a caller may do next does not depend on thread timing.
  PostToLoop(loop, [self = shared_from_this(), callback, result, local, fd, readiness] {
    int32_t delivered = result;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->state_ == State::kClosed) {
        delivered = PP_ERROR_ABORTED;
      } else {
        self->state_ = result == PP_OK ? State::kBound : State::kUnbound;
        self->bound_address_ = ToNetAddress(local);
        self->fd_ = fd;
        self->fd_readiness_ = readiness;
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
    ++options_waiting_;
  }
  network_.Run([self = shared_from_this(), change, loop, callback] {
    // Not open yet: the bind applies it.
    const std::error_code error =
        self->socket_fd_ >= 0 ? Apply(self->socket_fd_, change) : std::error_code();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      --self->options_waiting_;
    }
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kBound) return PP_ERROR_FAILED;
    // The kernel takes a datagram at once unless its send buffer is full: then
    // it goes on the asking thread, and only its completion is queued. Once
    // one has had to wait, the later ones queue behind it, in order; so does a
    // send after an option change still queued there (a broadcast right after
    // switching broadcasts on must find them on).
    if (sends_waiting_ == 0 && options_waiting_ == 0) {
      const sockaddr_in destination = ToSockaddr(address);
      const ssize_t sent =
          sendto(fd_, buffer, static_cast<size_t>(num_bytes), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
      const std::error_code error =
          sent < 0 ? std::error_code(errno, std::system_category()) : std::error_code();
      if (error != std::errc::operation_would_block &&
          error != std::errc::resource_unavailable_try_again) {
        const int32_t result = error ? ToPPError(error) : static_cast<int32_t>(sent);
        PostToLoop(loop, [self = shared_from_this(), callback, result] {
          callback.Run(self->closed() ? PP_ERROR_ABORTED : result);
        });
        return PP_OK_COMPLETIONPENDING;
      }
    }
    ++sends_waiting_;
  }
  network_.Run([self = shared_from_this(),
                send = WaitingSend{std::vector<char>(buffer, buffer + num_bytes),
                                   ToSockaddr(address), loop, callback}]() mutable {
    self->waiting_sends_.push_back(std::move(send));
    if (self->waiting_sends_.size() == 1) self->SendWaiting();
  });
  return PP_OK_COMPLETIONPENDING;
}

void UDPSocketCore::SendWaiting() {
  while (!waiting_sends_.empty()) {
    WaitingSend& send = waiting_sends_.front();
    int32_t result = PP_ERROR_ABORTED;  // closed since the call
    if (socket_fd_ >= 0) {
      const ssize_t sent =
          sendto(socket_fd_, send.bytes.data(), send.bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&send.destination), sizeof send.destination);
      const std::error_code error = sent < 0 ? LastError() : std::error_code();
      if (WouldBlock(error)) {
        // Waits on a copy of the socket, so that closing it stays the close's
        // own business: the close cancels this wait.
        std::error_code assign_error;
        writable_ = std::make_unique<asio::posix::stream_descriptor>(network_.io());
        writable_->assign(fcntl(socket_fd_, F_DUPFD_CLOEXEC, 0), assign_error);
        if (!assign_error) {
          writable_->async_wait(asio::posix::stream_descriptor::wait_write,
                                [self = shared_from_this()](const std::error_code& wait_error) {
                                  if (wait_error != asio::error::operation_aborted) {
                                    self->SendWaiting();
                                  }
                                });
          return;
        }
        result = ToPPError(assign_error);
      } else {
        result = error ? ToPPError(error) : static_cast<int32_t>(sent);
      }
    }
    Complete(send.loop, send.callback, result);
    waiting_sends_.pop_front();
    std::lock_guard<std::mutex> lock(mutex_);
    --sends_waiting_;
  }
}

int32_t UDPSocketCore::RecvFrom(char* buffer, int32_t num_bytes, int64_t* arrival_monotonic_us,
                                const pp::CompletionCallbackWithOutput<pp::NetAddress>& callback) {
  Loop loop = CurrentLoop();
  auto* asio_loop = dynamic_cast<AsioLoop*>(loop.get());
  if (!asio_loop) return PP_ERROR_NO_MESSAGE_LOOP;
  if (!buffer || num_bytes <= 0) return PP_ERROR_BADARGUMENT;
  auto receive = std::make_shared<Receive>(Receive{
      *asio_loop, buffer, static_cast<size_t>(num_bytes), arrival_monotonic_us, callback, {}});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kBound) return PP_ERROR_FAILED;
    if (receive_pending_) return PP_ERROR_INPROGRESS;
    receive_pending_ = true;
    receive_ = receive;
    receive_loop_ = loop;
  }
  // The asking loop reads a datagram already queued, and waits itself when
  // there is none: the kernel wakes that thread and no other.
  PostToLoop(loop, [self = shared_from_this(), receive] { self->TryRead(receive); });
  return PP_OK_COMPLETIONPENDING;
}

void UDPSocketCore::TryRead(const std::shared_ptr<Receive>& receive) {
  ReadResult read;
  int copy_of_fd = -1;
  {
    // Under the lock, so that a Close that has returned is never followed by
    // a read into the caller's buffer, and the kernel socket stays open.
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kClosed) {
      read.error = asio::error::operation_aborted;
    } else {
      read = ReadDatagram(fd_, receive->destination, receive->capacity);
      const bool nothing_yet = read.error == std::errc::operation_would_block ||
                               read.error == std::errc::resource_unavailable_try_again ||
                               (read.error && IsLeftoverICMPError(read.error));
      if (nothing_yet && !receive->readable) {
        if (parked_readable_ && parked_loop_.get() == &receive->loop) {
          receive->readable = std::move(parked_readable_);
        } else {
          copy_of_fd = fcntl(fd_readiness_, F_DUPFD_CLOEXEC, 0);
          if (copy_of_fd < 0) read.error = std::error_code(errno, std::system_category());
        }
      }
    }
  }
  const bool nothing_after_all = read.error == std::errc::operation_would_block ||
                                 read.error == std::errc::resource_unavailable_try_again;
  if (nothing_after_all || (read.error && IsLeftoverICMPError(read.error))) {
    WaitReadable(receive, copy_of_fd);
    return;
  }
  if (read.error) {
    FinishReceive(receive, IsTruncation(read.error) ? static_cast<int32_t>(receive->capacity)
                                                    : ToPPError(read.error));
    return;
  }
  if (pp::NetAddress* source = receive->callback.output()) *source = read.source;
  if (receive->arrival_destination) *receive->arrival_destination = read.arrival_monotonic_us;
  // A longer datagram is cut to the buffer: keep what fitted.
  FinishReceive(receive, static_cast<int32_t>(read.truncated ? receive->capacity : read.bytes));
}

void UDPSocketCore::WaitReadable(const std::shared_ptr<Receive>& receive, int copy_of_fd) {
  if (copy_of_fd >= 0) {
    // The socket's readiness set, copied and registered with this loop; Close
    // ends the wait by cancelling it here. Every wait re-arms the registration,
    // so a datagram queued before it started is reported at once.
    std::error_code error;
    receive->readable = std::make_unique<asio::posix::stream_descriptor>(receive->loop.io());
    receive->readable->assign(copy_of_fd, error);
    if (error) {
      ::close(copy_of_fd);
      FinishReceive(receive, ToPPError(error));
      return;
    }
  }
  receive->readable->async_wait(asio::posix::stream_descriptor::wait_read,
                                [self = shared_from_this(), receive](const std::error_code& error) {
                                  if (error) {
                                    self->FinishReceive(receive, ToPPError(error));
                                  } else {
                                    self->TryRead(receive);
                                  }
                                });
}

void UDPSocketCore::FinishReceive(const std::shared_ptr<Receive>& receive, int32_t result) {
  // Replaced ones go outside the lock, the wait before its loop.
  std::shared_ptr<AsioLoop> replaced_loop;
  std::unique_ptr<asio::posix::stream_descriptor> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receive_pending_ = false;
    if (state_ == State::kClosed) {
      result = PP_ERROR_ABORTED;
    } else if (receive->readable) {
      // Kept for the next receive this loop asks for: its registration is
      // re-armed instead of made again.
      replaced_loop = std::exchange(
          parked_loop_, std::static_pointer_cast<AsioLoop>(receive->loop.shared_from_this()));
      replaced = std::exchange(parked_readable_, std::move(receive->readable));
    }
  }
  receive->callback.Run(result);
}

void UDPSocketCore::Complete(const Loop& loop, const pp::CompletionCallback& callback,
                             int32_t result) {
  PostToLoop(loop, [self = shared_from_this(), callback, result] {
    callback.Run(self->closed() ? PP_ERROR_ABORTED : result);
  });
}

void UDPSocketCore::Close() {
  std::weak_ptr<Receive> receive;
  Loop receive_loop;
  std::shared_ptr<AsioLoop> parked_loop;
  std::unique_ptr<asio::posix::stream_descriptor> parked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    receive_pending_ = false;
    receive = receive_;
    receive_loop = receive_loop_.lock();
    parked_loop = std::move(parked_loop_);
    parked = std::move(parked_readable_);
  }
  parked.reset();
  // A receive waiting on its loop ends there, as aborted; if the loop has quit
  // meanwhile, the wait goes with it.
  if (receive_loop) {
    PostToLoop(receive_loop, [receive] {
      if (const std::shared_ptr<Receive> waiting = receive.lock(); waiting && waiting->readable) {
        waiting->readable->cancel();
      }
    });
  }
  // Pending operations end with operation_aborted, and complete as aborted.
  network_.Run([self = shared_from_this()] { self->CloseOnNetworkThread(); });
}

void UDPSocketCore::CloseDescriptors() {
  for (int* fd : {&socket_fd_, &readiness_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void UDPSocketCore::CloseOnNetworkThread() {
  CloseDescriptors();
  // Sends still waiting complete as aborted.
  writable_.reset();
  SendWaiting();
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
