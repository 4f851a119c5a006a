/*
 * Gathers the machine's IPv4 addresses on interfaces that are up and picks the one a page should
 * treat as the device's address. It then packs that address, the address list, the program name,
 * the version and the page path into the JSON that /info returns. LocalIPv4Addresses produces the
 * list that the callers pass to both DeviceAddressForPage and InfoJson.
 */
#include "host/device_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include "common/utils.h"

namespace host {

namespace {

bool IsLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0;
}

}  // namespace

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> addresses;
  std::vector<std::string> loopback;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and DeviceAddressForPage then falls back to 127.0.0.1.
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) continue;
    (IsLoopback(text) ? loopback : addresses).push_back(text);
  }
  freeifaddrs(list);
  // Loopback addresses go after the rest, so the first entry is a non-loopback address whenever
  // one exists.
  addresses.insert(addresses.end(), loopback.begin(), loopback.end());
  return addresses;
}

std::string DeviceAddressForPage(const std::string& device_ip_option,
                                 const std::string& door_address,
                                 const std::vector<std::string>& local_addresses) {
  if (!device_ip_option.empty() && device_ip_option != kDeviceIpAuto) return device_ip_option;
  if (device_ip_option.empty() && door_address != "0.0.0.0") return door_address;
  for (const std::string& address : local_addresses) {
    if (!IsLoopback(address)) return address;
  }
  return "127.0.0.1";
}

std::string InfoJson(const std::string& program_name, const std::string& device_address,
                     const std::vector<std::string>& local_addresses) {
  return nlohmann::json{{"program", program_name},
                        {"version", GetVersion()},
                        {"deviceAddress", device_address},
                        {"addresses", local_addresses},
                        {"page", "/page"}}
      .dump();
}

}  // namespace host
