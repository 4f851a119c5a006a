// How a page's position moved other than with time, judged around the passes
// of the schedule the group played: shared by the chaos campaign (on the
// simulated LAN) and the real-network lab, so that "no page jumps" means the
// same in both.
#pragma once

#include <cstdint>
#include <vector>

#include "scenario/position_sample.h"

namespace scenario {

// A new pass of the schedule as a page was told of it: when, and how far its
// position fell.
struct PassWrap {
  int64_t time_us = 0;
  int64_t jump_us = 0;
  int64_t reached_us = 0;  // the position the old pass had reached then
};

// The instants from `from_us` to `to_us` at which `samples` (the parent's
// page, say) were told of a new pass: the position fell by more than half the
// schedule's total (a pass lasts more than the total, since a module wraps only
// once the elapsed time exceeds it). Nothing else lowers a followed position by
// as much. The jump is measured from the freshest position told within
// `lookback_us` before (two ticks, say), or else the one told just before,
// carried forward to the wrap.
std::vector<PassWrap> PassWraps(const std::vector<PositionSample>& samples, int64_t from_us,
                                int64_t to_us, int64_t total_us, int64_t lookback_us);

// The wrap nearest `time_us` within `window_us` either side; null when none.
const PassWrap* NearestWrap(const std::vector<PassWrap>& wraps, int64_t time_us, int64_t window_us);

// Between two positions told to a page in a row: the change less the time
// between them (positive when the page was moved ahead), at the later one.
struct PageMove {
  int64_t time_us = 0;
  int64_t moved_us = 0;
  bool near_wrap = false;  // within the window of a wrap, whose jump was taken off
};

// Every move of `page` between positions told from `from_us` to `to_us`; a
// sample without a position breaks the chain. Within `wrap_window_us` of one of
// `wraps`, the wrap's jump is taken off (or added, for a late packet that
// took the page back into the old pass) where that makes the move smaller;
// after a gap longer than the window, as many wraps as fell in it.
std::vector<PageMove> PageMoves(const std::vector<PositionSample>& page,
                                const std::vector<PassWrap>& wraps, int64_t from_us, int64_t to_us,
                                int64_t wrap_window_us);

}  // namespace scenario
