// lab-tap-switch's command line: the namespaces to plug in, the devices' name
// and the seed of the faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/parse_outcome.h"

namespace lab {

constexpr char kTapSwitchProgram[] = "lab-tap-switch";

struct TapSwitchOptions {
  // One port per namespace, numbered from 0 in this order.
  std::vector<std::string> netns;
  std::string interface_name = "eth0";
  uint64_t seed = 1;
  // When set, a TAP device of this name in the switch's own namespace shows
  // every frame the switch takes in, for a capture there.
  std::string mirror_interface;
};

using TapSwitchCommandLine = tool_kit::ParseOutcome<TapSwitchOptions>;

// `arguments` without the program name.
TapSwitchCommandLine ParseTapSwitchCommandLine(const std::vector<std::string>& arguments);

}  // namespace lab
