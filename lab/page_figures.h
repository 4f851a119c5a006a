// Figures of what a group's pages were told on the lab's LAN, seen the way a
// page would see them: how far apart the pages' displayed positions were, how
// long a position took from the datagram's arrival to the page, and how far a
// page's position moved other than with time. Pure functions of the records
// PacewireGroup keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lab/pacewire_group.h"
#include "lab/percentiles.h"
#include "scenario/position_sample.h"

namespace lab {

// The moment a page takes a position it was told to have held.
enum class Dating {
  // "PLAYTIME_CLOCK", moved back onto the machine's wall clock by whichever of
  // the device's clock offsets puts it nearest the moment the line was read
  // (a page on the device shares the device's clock; the harness does not).
  // Lines without it are dated as they were read.
  kModuleClock,
  // When the line reached the page: what a page that knows nothing of the
  // module's clock displays.
  kLineArrival,
  // The kernel's arrival stamp, taken in an observer's namespace, of the sync
  // packet the line answers (every line of a device in a group answers one:
  // the parent's its own broadcast coming back); by the module's clock when
  // none is found. The floor: the spread of the values themselves, without
  // their delivery. Needs the module's clock in the lines to match them.
  kKernelArrival,
};

// A run's positions dated as `dating` would date them, on the machine's wall
// clock, in microseconds.
std::vector<scenario::PositionSample> DatedPositions(
    const PageRun& run, Dating dating, const std::vector<ObservedSyncPacket>& packets = {});

// Microseconds as milliseconds, summed up.
Spread MillisecondsSpreadOf(const std::vector<int64_t>& values_us);

// The spread of the displayed positions every `step_us` from `from_us` to
// `to_us`: each live page displays the position it last read plus the time
// since it held, and they are compared around the pass the parent played.
// Pages told nothing for a second are left out; instants with fewer than two
// pages give nothing.
std::vector<int64_t> SpreadSeries(const std::vector<PageRun>& runs, Dating dating, int64_t from_us,
                                  int64_t to_us, int64_t step_us, int32_t schedule_ms,
                                  const std::vector<ObservedSyncPacket>& packets = {});

// For each line a page read from `from_us` to `to_us` that answers a sync
// packet the observer took in: from the packet's kernel arrival to the moment
// the page read the line. Needs the module's clock in the lines.
std::vector<int64_t> ArrivalToLineLatencies(const std::vector<PageRun>& runs,
                                            const std::vector<ObservedSyncPacket>& packets,
                                            int64_t from_us, int64_t to_us);

// The largest move, by magnitude, of a page between two positions told in a
// row: the change less the time between them, the parent's pass wraps taken
// off.
struct PageJump {
  int64_t moved_us = 0;  // positive: the page was moved ahead
  int host_number = 0;
  int64_t at_wall_us = 0;
  size_t moves = 0;  // how many were judged
};
// Over the positions told from `from_us` to `to_us`, every page's but those
// of `left_out` (a device restarted meanwhile, whose new page starts afresh).
PageJump LargestPageJump(const std::vector<PageRun>& runs, Dating dating, int64_t from_us,
                         int64_t to_us, int32_t schedule_ms,
                         std::optional<size_t> left_out = std::nullopt);

// The first moment after `after_us` at which a page of a device other than
// `left_out` was told its device is the parent.
std::optional<int64_t> FirstParentAnnouncement(const std::vector<PageRun>& runs, int64_t after_us,
                                               size_t left_out);

}  // namespace lab
