#include "scenario/page_moves.h"

#include <algorithm>
#include <cstdlib>

namespace scenario {

std::vector<PassWrap> PassWraps(const std::vector<PositionSample>& samples, int64_t from_us,
                                int64_t to_us, int64_t total_us, int64_t lookback_us) {
  std::vector<PassWrap> wraps;
  for (size_t i = 1; i < samples.size() && samples[i].time_us <= to_us; ++i) {
    const auto& now = samples[i];
    const auto& before = samples[i - 1];
    if (now.time_us < from_us || !now.position_ms || !before.position_ms) continue;
    if (*now.position_ms * 1000 >= *before.position_ms * 1000 - total_us / 2) continue;
    // At least where the position told just before had got to (when the
    // page heard nothing within the lookback, on a stalled machine, say).
    int64_t reached_us = *before.position_ms * 1000 + (now.time_us - before.time_us);
    for (size_t j = i; j-- > 0 && samples[j].time_us >= now.time_us - lookback_us;) {
      if (!samples[j].position_ms) break;
      reached_us =
          std::max(reached_us, *samples[j].position_ms * 1000 + (now.time_us - samples[j].time_us));
    }
    wraps.push_back({now.time_us, reached_us - *now.position_ms * 1000, reached_us});
  }
  return wraps;
}

const PassWrap* NearestWrap(const std::vector<PassWrap>& wraps, int64_t time_us,
                            int64_t window_us) {
  const PassWrap* nearest = nullptr;
  for (const auto& wrap : wraps) {
    if (wrap.time_us < time_us - window_us) continue;
    if (wrap.time_us > time_us + window_us) break;
    if (!nearest || std::llabs(wrap.time_us - time_us) < std::llabs(nearest->time_us - time_us)) {
      nearest = &wrap;
    }
  }
  return nearest;
}

namespace {

int64_t NearestToZero(int64_t a, int64_t b) {
  return std::llabs(b) < std::llabs(a) ? b : a;
}

}  // namespace

std::vector<PageMove> PageMoves(const std::vector<PositionSample>& page,
                                const std::vector<PassWrap>& wraps, int64_t from_us, int64_t to_us,
                                int64_t wrap_window_us) {
  std::vector<PageMove> moves;
  const PositionSample* previous = nullptr;
  for (const auto& sample : page) {
    if (sample.time_us > to_us) break;
    if (sample.time_us < from_us || !sample.position_ms) {
      previous = nullptr;
      continue;
    }
    if (previous) {
      PageMove move{sample.time_us,
                    (*sample.position_ms - *previous->position_ms) * 1000 -
                        (sample.time_us - previous->time_us),
                    false};
      if (sample.time_us - previous->time_us > wrap_window_us) {
        // A page left untold for longer (a closed receiver, lost packets) may
        // have passed one wrap or more unseen: take off as many as makes the
        // move smallest.
        const int64_t told_us = move.moved_us;
        int64_t wrapped_us = 0;
        for (const auto& wrap : wraps) {
          if (wrap.time_us < previous->time_us - wrap_window_us) continue;
          if (wrap.time_us > sample.time_us + wrap_window_us) break;
          move.near_wrap = true;
          wrapped_us += wrap.jump_us;
          move.moved_us = NearestToZero(move.moved_us, told_us + wrapped_us);
        }
      } else if (const PassWrap* wrap =
                     NearestWrap(wraps, sample.time_us,
                                 wrap_window_us + (sample.time_us - previous->time_us))) {
        // Told of the wrap (a fall by its jump), or a late packet took the page
        // back over it into the old pass (a rise by it). The earlier position
        // may itself be a late one of the old pass, told after the wrap, so the
        // wrap is looked for from before it.
        move.moved_us = NearestToZero(move.moved_us, NearestToZero(move.moved_us + wrap->jump_us,
                                                                   move.moved_us - wrap->jump_us));
        move.near_wrap = true;
      }
      moves.push_back(move);
    }
    previous = &sample;
  }
  return moves;
}

}  // namespace scenario
