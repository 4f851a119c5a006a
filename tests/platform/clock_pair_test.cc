// The wall clock's lead over the monotonic clock, read by a thread that may be
// preempted between its readings.
#include "platform/clock_pair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Clocks whose wall time is always 1 000 000 µs ahead; each reading of either
// advances the time by the pause the test puts before it.
struct PausingClocks {
  int64_t monotonic = 5000;
  std::vector<int64_t> pauses;
  size_t next = 0;
  int64_t Advance() {
    if (next < pauses.size()) monotonic += pauses[next++];
    return monotonic;
  }
};

TEST(WallAheadOfMonotonic, APauseBetweenTheReadingsDoesNotShow) {
  struct Case {
    const char* name;
    std::vector<int64_t> pauses;  // before each reading: mono, wall, mono, mono, wall, mono, ...
  };
  const std::vector<Case> cases = {
      {"no pause", {}},
      {"a pause of 6 ms before the first wall reading", {0, 6000, 0}},
      {"a pause of 6 ms after the first wall reading", {0, 0, 6000}},
      {"pauses in the first two readings", {0, 4000, 0, 0, 0, 9000}},
  };
  for (const auto& c : cases) {
    PausingClocks clocks{5000, c.pauses};
    const int64_t ahead = pp::WallAheadOfMonotonicMicros([&] { return clocks.Advance() + 1000000; },
                                                         [&] { return clocks.Advance(); });
    EXPECT_EQ(ahead, 1000000) << c.name;
  }
}

}  // namespace
