// A TAP device made inside one of the lab's network namespaces, for the lab's
// own switch. The device is made on a short-lived thread that enters the
// namespace (netns_entry.h) and stays there; its file descriptor, read and
// written from anywhere, carries the device's frames: what the namespace sends
// out of the device is read from it, and what is written to it arrives in the
// namespace as if from a wire. The device goes away when the descriptor is
// closed.
#pragma once

#include <string>

namespace lab {

// Makes the TAP device `interface_name` (Ethernet frames, no extra header)
// inside the namespace `netns_name` (made with `ip netns add`) and gives its
// descriptor, non-blocking and close-on-exec; -1, with `error` set, when it
// cannot. Refuses the caller's own namespace and the machine's (that of the
// caller's parent or of process 1), under whatever name they are given.
int OpenTapInsideNetns(const std::string& netns_name, const std::string& interface_name,
                       std::string* error);

// The same in the calling thread's own namespace, which must not be the
// machine's: for the switch's mirror port, in the lab namespace the switch
// runs in.
int OpenTapInOwnNetns(const std::string& interface_name, std::string* error);

// The device that the kernel uses to make TAP devices; its absence (or no
// right to it) means no lab can have the TAP switch here.
constexpr char kTunDevicePath[] = "/dev/net/tun";

}  // namespace lab
