// What a page learns from GET /info: a browser page cannot see its device's
// network addresses, and Pacewire needs one ("SET_DEVICEIP") to choose where
// its sync packets go.
//
// {"addresses":["10.0.0.5","127.0.0.1"],"deviceAddress":"127.0.0.1","page":"/page",
//  "program":"pacewire-host","version":"NaCl-21.0802.2"}
//
// deviceAddress is the one the page should give its module: the --device-ip
// option when given, else the door's own address, else (a door on 0.0.0.0)
// the first address that is not loopback. A door on its default address,
// 127.0.0.1, therefore keeps sync on the loopback interface.
#pragma once

#include <string>
#include <vector>

namespace host {

// The IPv4 addresses of the machine's interfaces that are up, loopback last.
std::vector<std::string> LocalIPv4Addresses();

// "--device-ip auto": the device's first address that is not loopback, wherever
// the door listens (a packaged service listens on loopback, and its page must
// still learn the address its group shares).
inline constexpr char kDeviceIpAuto[] = "auto";

// The address the page should give its module, by the rule above.
std::string DeviceAddressForPage(const std::string& device_ip_option,
                                 const std::string& door_address,
                                 const std::vector<std::string>& local_addresses);

std::string InfoJson(const std::string& program_name, const std::string& device_address,
                     const std::vector<std::string>& local_addresses);

}  // namespace host
