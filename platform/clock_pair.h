// How far the wall clock is ahead of the monotonic clock, for turning a time on
// one into a time on the other.
#pragma once

#include <cstdint>
#include <limits>

namespace pp {

// Reads monotonic, wall, monotonic a few times and keeps the reading whose
// monotonic bracket is narrowest, taking the wall reading as at its middle. A
// thread preempted between two plain readings (milliseconds on a busy device)
// would put that pause into every time converted with their difference.
template <typename ReadWall, typename ReadMonotonic>
int64_t WallAheadOfMonotonicMicros(ReadWall read_wall, ReadMonotonic read_monotonic) {
  constexpr int kReadings = 3;
  int64_t narrowest = std::numeric_limits<int64_t>::max();
  int64_t ahead = 0;
  for (int i = 0; i < kReadings; ++i) {
    const int64_t before = read_monotonic();
    const int64_t wall = read_wall();
    const int64_t after = read_monotonic();
    if (after - before < narrowest) {
      narrowest = after - before;
      ahead = wall - (before + (after - before) / 2);
    }
  }
  return ahead;
}

}  // namespace pp
