#include "lab/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "lab/netns_entry.h"
#include "lab/system_error.h"

namespace lab {

int OpenTapInsideNetns(const std::string& netns_name, const std::string& interface_name,
                       std::string* error) {
  if (interface_name.empty() || interface_name.size() >= IFNAMSIZ) {
    *error = "an interface name has 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
    return -1;
  }
  // The caller's own namespace is refused on entry. A switch runs in a lab
  // namespace of its own, started from the machine's: so the namespaces of
  // its parent and of process 1 (where this process may see it) are refused
  // here too.
  const std::optional<NetnsId> target = NetnsIdOf(NetnsFile(netns_name));
  if (!target) {
    *error = "no network namespace file " + NetnsFile(netns_name);
    return -1;
  }
  for (const std::string& other :
       {"/proc/" + std::to_string(getppid()) + "/ns/net", std::string("/proc/1/ns/net")}) {
    if (NetnsIdOf(other) == target) {
      *error = NetnsFile(netns_name) + " is the machine's own network namespace (as " + other + ")";
      return -1;
    }
  }
  int fd = -1;
  std::string failure;
  const bool entered = RunInsideNetns(
      netns_name,
      [&] {
        // The device belongs to the namespace its descriptor was opened in.
        fd = open(kTunDevicePath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          failure = ErrnoMessage(std::string("open ") + kTunDevicePath);
          return;
        }
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &request) != 0) {
          failure = ErrnoMessage("make TAP device " + interface_name + " in " + netns_name);
          close(fd);
          fd = -1;
        }
      },
      error);
  if (entered && fd < 0) *error = failure;
  return fd;
}

}  // namespace lab
