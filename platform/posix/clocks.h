// The system's two clocks as the real backend reads them, in microseconds:
// the wall clock (CLOCK_REALTIME, Unix time; setting the system time moves it)
// and the monotonic clock (CLOCK_MONOTONIC; never steps).
#pragma once

#include <cstdint>

namespace posix {

int64_t MonotonicMicrosNow();
int64_t WallMicrosNow();

// A kernel time stamp on the wall clock (a datagram's SO_TIMESTAMPNS) moved to
// the monotonic clock's base: now on the monotonic clock, less the time since
// the stamp on the wall clock. A stamp that would lie in the future or more
// than `kLongestPlausibleAgeMicros` back (the system time was set meanwhile)
// gives now.
int64_t WallStampToMonotonicMicros(int64_t wall_stamp_us);

constexpr int64_t kLongestPlausibleAgeMicros = 10 * 1000 * 1000;

}  // namespace posix
