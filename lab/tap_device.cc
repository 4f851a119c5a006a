#include "lab/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "lab/netns_entry.h"
#include "lab/system_error.h"

namespace lab {
namespace {

bool IsGoodInterfaceName(const std::string& interface_name, std::string* error) {
  if (!interface_name.empty() && interface_name.size() < IFNAMSIZ) return true;
  *error = "an interface name has 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
  return false;
}

// Whether `netns` (a namespace file) stands for the machine's own namespace as
// far as this process can tell: that of its parent, which started it from
// there, or of process 1. `error` says which.
bool IsMachinesNetns(const std::string& netns, std::string* error) {
  const std::optional<NetnsId> target = NetnsIdOf(netns);
  if (!target) {
    *error = "no network namespace file " + netns;
    return true;
  }
  for (const std::string& machines :
       {"/proc/" + std::to_string(getppid()) + "/ns/net", std::string("/proc/1/ns/net")}) {
    if (NetnsIdOf(machines) == target) {
      *error = netns + " is the machine's own network namespace (as " + machines + ")";
      return true;
    }
  }
  return false;
}

// The TAP device `interface_name` in the calling thread's namespace.
int MakeTapHere(const std::string& interface_name, std::string* error) {
  // The device belongs to the namespace its descriptor was opened in.
  const int fd = open(kTunDevicePath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoMessage(std::string("open ") + kTunDevicePath);
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    *error = ErrnoMessage("make TAP device " + interface_name);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenTapInsideNetns(const std::string& netns_name, const std::string& interface_name,
                       std::string* error) {
  // RunInsideNetns refuses the caller's own namespace.
  if (!IsGoodInterfaceName(interface_name, error) ||
      IsMachinesNetns(NetnsFile(netns_name), error)) {
    return -1;
  }
  int fd = -1;
  std::string failure;
  const bool entered = RunInsideNetns(
      netns_name, [&] { fd = MakeTapHere(interface_name, &failure); }, error);
  if (entered && fd < 0) *error = failure + " in " + netns_name;
  return fd;
}

int OpenTapInOwnNetns(const std::string& interface_name, std::string* error) {
  if (!IsGoodInterfaceName(interface_name, error) ||
      IsMachinesNetns("/proc/thread-self/ns/net", error)) {
    return -1;
  }
  return MakeTapHere(interface_name, error);
}

}  // namespace lab
