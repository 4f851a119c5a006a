/*
 * Reads CLOCK_MONOTONIC and CLOCK_REALTIME in microseconds, and moves a wall-clock kernel stamp
 * onto the monotonic base using the offset that pp::WallAheadOfMonotonicMicros derives from the
 * two readers.
 */
#include "platform/posix/clocks.h"

#include <ctime>

#include "platform/clock_pair.h"

namespace posix {

namespace {
int64_t Read(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
}  // namespace

int64_t MonotonicMicrosNow() {
  return Read(CLOCK_MONOTONIC);
}

int64_t WallMicrosNow() {
  return Read(CLOCK_REALTIME);
}

int64_t WallStampToMonotonicMicros(int64_t wall_stamp_us) {
  const int64_t wall_ahead = pp::WallAheadOfMonotonicMicros(WallMicrosNow, MonotonicMicrosNow);
  const int64_t monotonic_now = MonotonicMicrosNow();
  // The stamp's age on the wall clock. For example, monotonic now 5,000,000 plus an offset of
  // 100,000,000, less a stamp of 104,990,000, gives an age of 10,000, so 4,990,000 is returned.
  const int64_t age = monotonic_now + wall_ahead - wall_stamp_us;
  if (age < 0 || age > kLongestPlausibleAgeMicros) return monotonic_now;
  return monotonic_now - age;
}

}  // namespace posix
