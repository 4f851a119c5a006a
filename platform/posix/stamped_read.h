// One datagram read from a UDP socket without waiting, with the kernel's
// arrival stamp where the socket asked for one (SO_TIMESTAMPNS). The one
// reader of the real backend's sockets and of the test lab's observers.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace posix {

struct StampedRead {
  int error = 0;  // errno when the read failed (EAGAIN: nothing after all), else 0
  size_t bytes = 0;
  bool truncated = false;  // the datagram was longer than the buffer
  sockaddr_in source{};
  // The kernel's receive time, wall clock, Unix microseconds.
  std::optional<int64_t> kernel_arrival_wall_us;
};

StampedRead ReadStamped(int fd, char* buffer, size_t capacity);

}  // namespace posix
