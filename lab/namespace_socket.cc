#include "lab/namespace_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lab/netns_entry.h"
#include "lab/system_error.h"
#include "platform/posix/stamped_read.h"

namespace lab {

std::unique_ptr<NamespaceUdpSocket> NamespaceUdpSocket::Open(const std::string& netns_name,
                                                             uint16_t port, std::string* error) {
  const int fd = UdpSocketInsideNetns(netns_name, error);
  if (fd < 0) return nullptr;

  std::unique_ptr<NamespaceUdpSocket> socket_in_ns(new NamespaceUdpSocket);
  socket_in_ns->fd_ = fd;
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes) != 0) {
    *error = ErrnoMessage("setsockopt SO_TIMESTAMPNS");
    return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = ErrnoMessage("bind");
    return nullptr;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  socket_in_ns->port_ = ntohs(address.sin_port);
  if (pipe2(socket_in_ns->wake_, O_CLOEXEC) != 0) {
    *error = ErrnoMessage("pipe");
    return nullptr;
  }
  return socket_in_ns;
}

NamespaceUdpSocket::~NamespaceUdpSocket() {
  if (recorder_.joinable()) {
    const char byte = 0;
    [[maybe_unused]] ssize_t ignored = write(wake_[1], &byte, 1);
    recorder_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool NamespaceUdpSocket::SendTo(const std::string& ipv4, uint16_t port, std::string_view bytes,
                                std::string* error) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &destination.sin_addr) != 1) {
    if (error != nullptr) *error = "not an IPv4 address: " + ipv4;
    return false;
  }
  const ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent != static_cast<ssize_t>(bytes.size())) {
    if (error != nullptr) *error = ErrnoMessage("sendto");
    return false;
  }
  return true;
}

void NamespaceUdpSocket::StartRecording() {
  if (!recorder_.joinable()) recorder_ = std::thread([this] { Record(); });
}

void NamespaceUdpSocket::Record() {
  std::string buffer(65536, '\0');
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const posix::StampedRead read = posix::ReadStamped(fd_, buffer.data(), buffer.size());
    if (read.error != 0) {
      if (read.error == EINTR || read.error == EAGAIN) continue;
      break;
    }
    Datagram datagram{buffer.substr(0, read.bytes), {}, ntohs(read.source.sin_port)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &read.source.sin_addr, text, sizeof text);
    datagram.source_address = text;
    datagram.kernel_arrival_wall_us = read.kernel_arrival_wall_us.value_or(0);
    received_.Add(std::move(datagram));
  }
  received_.Close();
}

}  // namespace lab
