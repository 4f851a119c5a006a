// Virtual time, and every duration the scenarios and tools built on the
// simulated LAN handle, is counted in microseconds; these name the larger units.
#pragma once

#include <cstdint>

namespace sim {

constexpr int64_t kMillisecondUs = 1000;
constexpr int64_t kSecondUs = 1000 * kMillisecondUs;

}  // namespace sim
