/*
 * Reads one datagram with recvmsg without blocking, and collects its source address, size,
 * truncation flag and any SCM_TIMESTAMPNS stamp as wall-clock microseconds.
 */
#include "platform/posix/stamped_read.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace posix {

StampedRead ReadStamped(int fd, char* buffer, size_t capacity) {
  StampedRead read;
  iovec data{buffer, capacity};
  // Room for exactly one timespec control message, aligned as cmsghdr requires.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = &read.source;
  message.msg_namelen = sizeof read.source;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT);
  if (received < 0) {
    read.error = errno;
    return read;
  }
  read.bytes = static_cast<size_t>(received);
  // MSG_TRUNC in msg_flags marks a datagram longer than capacity; bytes then counts only what
  // fitted.
  read.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      // Copied because CMSG_DATA need not be aligned for timespec. A stamp of 2 s and 500,000 ns
      // gives 2,000,500 µs.
      std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      read.kernel_arrival_wall_us =
          static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
    }
  }
  return read;
}

}  // namespace posix
