// How far apart some positions on a schedule are, compared around a pass.
//
// A pass of a schedule lasts its duration plus the overshoot of the ticks on
// which its pages end, so the tools compare positions around the pass length
// the group actually played (the length a device's position reached when it
// wrapped), not around the schedule's duration: a device that has begun the
// next pass and one about to end the current one are as far apart as their
// positions relative to that wrap. Header-only, pure: shared by the monitor and
// the simulated group runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tool_kit {

// The width of `values`: with a positive `pass_length`, around a circle of that
// length (the circle less its largest empty arc); otherwise on a straight line,
// the largest less the smallest (as unsigned, so hostile numbers wrap instead
// of overflowing). 0 for fewer than two values.
inline uint64_t SpreadAroundPass(std::vector<int64_t> values, int64_t pass_length) {
  if (values.size() < 2) return 0;
  if (pass_length <= 0) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return static_cast<uint64_t>(*high) - static_cast<uint64_t>(*low);
  }
  for (auto& value : values) value = ((value % pass_length) + pass_length) % pass_length;
  std::sort(values.begin(), values.end());
  int64_t largest_gap = values.front() + pass_length - values.back();
  for (size_t i = 1; i < values.size(); ++i) {
    largest_gap = std::max(largest_gap, values[i] - values[i - 1]);
  }
  return static_cast<uint64_t>(pass_length - largest_gap);
}

// Whether a device's position falling from `reached` to `now` is the wrap of a
// pass of a schedule of `duration`: a pass ends only once its duration has
// elapsed, a few ticks later at most, and the next starts near 0. A fall from
// earlier (a restart, a device taking another's clock) is none.
inline bool IsPassWrap(int64_t reached, int64_t now, int64_t duration) {
  return duration > 0 && reached >= duration && reached < duration + duration / 2 &&
         now < duration / 2;
}

}  // namespace tool_kit
