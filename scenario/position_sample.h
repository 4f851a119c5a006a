// One thing a page learnt about its schedule position, as the tools that judge
// a group record it: plain data, shared by the simulated group runs and the
// real-network lab.
#pragma once

#include <cstdint>
#include <optional>

namespace scenario {

// The position a page was told at `time_us`, or no position at all from
// `time_us` on (the device went down, or its module started again and has not
// told it anything yet).
struct PositionSample {
  int64_t time_us = 0;
  std::optional<int64_t> position_ms;

  friend bool operator==(const PositionSample&, const PositionSample&) = default;
};

}  // namespace scenario
