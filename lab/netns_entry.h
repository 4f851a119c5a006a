// Entering a network namespace of the lab, and telling namespaces apart.
//
// Only a short-lived thread made for the purpose ever enters a namespace: the
// harness's own threads stay in the machine's namespace, and what that thread
// makes there (a socket) stays in the namespace it was made in, so everything
// it sends stays there too. The harness's own namespace is always refused.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace lab {

// Which network namespace a namespace file (/run/netns/NAME,
// /proc/self/ns/net) stands for.
struct NetnsId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NetnsId&) const = default;
};
std::optional<NetnsId> NetnsIdOf(const std::string& namespace_file);
// The file that `ip netns add NAME` makes for a namespace.
std::string NetnsFile(const std::string& name);
// The calling thread's network namespace.
std::optional<NetnsId> OwnNetnsId();

// Whether `netns_name` names a namespace (made with `ip netns add`) other than
// the calling thread's; when it does not, `error` says why.
bool IsOtherNetns(const std::string& netns_name, std::string* error);

// Runs `work` on a thread that enters the namespace `netns_name` first and ends
// right after, and waits for it. False, with `error` set and `work` not run,
// when the thread could not enter that namespace.
bool RunInsideNetns(const std::string& netns_name, const std::function<void()>& work,
                    std::string* error);

// A UDP socket (close-on-exec) made inside the namespace `netns_name`; -1, with
// `error` set, when it could not be made.
int UdpSocketInsideNetns(const std::string& netns_name, std::string* error);

}  // namespace lab
