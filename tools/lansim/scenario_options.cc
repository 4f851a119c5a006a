#include "tools/lansim/scenario_options.h"

#include "platform/sim/address.h"

namespace lansim {

size_t ScenarioOptions::device_count() const {
  size_t count = 0;
  for (const auto& group : groups) count += group.devices;
  return count;
}

std::vector<std::string> ScenarioOptions::addresses() const {
  return DeviceAddresses(groups);
}

std::vector<std::string> DeviceAddresses(const std::vector<GroupOptions>& groups) {
  std::vector<std::string> addresses;
  uint32_t subnet = 0x0A000000;  // 10.0.0.0/24
  size_t used = 0;               // hosts taken on the current /24
  for (const auto& group : groups) {
    if (used > 0 && used + group.devices > kMaxGroupDevices) {
      subnet += 0x100;
      used = 0;
    }
    for (size_t member = 0; member < group.devices; ++member) {
      // A group larger than a /24 is refused by the command line; here it
      // simply runs on.
      if (used == kMaxGroupDevices) {
        subnet += 0x100;
        used = 0;
      }
      addresses.push_back(sim::FormatIpv4(subnet + static_cast<uint32_t>(++used)));
    }
  }
  return addresses;
}

}  // namespace lansim
