#include "scenario/sync_spread.h"

#include <algorithm>

#include "scenario/pass_spread.h"

namespace scenario {
namespace {

// A page told of a new pass: when, and the pass length its position reached.
struct PassWrap {
  int64_t time_us;
  int64_t pass_us;
};

// Every page's wraps, by time. The pass length is the fall of the position
// (the position reached less the one told), so a page is continuous across
// its own wrap.
std::vector<PassWrap> PassWraps(const std::vector<const PositionTrack*>& tracks, int64_t total_us) {
  std::vector<PassWrap> wraps;
  if (total_us <= 0) return wraps;
  for (const PositionTrack* track : tracks) {
    for (size_t i = 1; i < track->size(); ++i) {
      const PositionSample& before = (*track)[i - 1];
      const PositionSample& now = (*track)[i];
      if (!before.position_ms || !now.position_ms) continue;
      const int64_t reached_us = *before.position_ms * 1000 + (now.time_us - before.time_us);
      const int64_t told_us = *now.position_ms * 1000;
      if (tool_kit::IsPassWrap(reached_us, told_us, total_us)) {
        wraps.push_back({now.time_us, reached_us - told_us});
      }
    }
  }
  std::sort(wraps.begin(), wraps.end(),
            [](const PassWrap& a, const PassWrap& b) { return a.time_us < b.time_us; });
  return wraps;
}

// The pass to compare around at `time_us`: the one of the latest wrap at or
// before it, from `cursor` on (moved), or the schedule's total before any.
int64_t PassAt(const std::vector<PassWrap>& wraps, size_t& cursor, int64_t time_us,
               int64_t total_us) {
  while (cursor < wraps.size() && wraps[cursor].time_us <= time_us) ++cursor;
  return cursor == 0 ? total_us : wraps[cursor - 1].pass_us;
}

// The last sample at or before `time_us`, from `cursor` on; moves the cursor.
const PositionSample* LastAt(const PositionTrack& track, size_t& cursor, int64_t time_us) {
  while (cursor < track.size() && track[cursor].time_us <= time_us) ++cursor;
  return cursor == 0 ? nullptr : &track[cursor - 1];
}

std::optional<SpreadPoint> SpreadOf(const std::vector<int64_t>& positions_us, int64_t time_us,
                                    int64_t pass_us) {
  if (positions_us.size() < 2) return std::nullopt;
  return SpreadPoint{time_us,
                     static_cast<int64_t>(tool_kit::SpreadAroundPass(positions_us, pass_us)),
                     positions_us.size()};
}

void Extrapolate(const PositionSample* sample, int64_t time_us,
                 std::vector<int64_t>& positions_us) {
  if (!sample || !sample->position_ms) return;
  positions_us.push_back(*sample->position_ms * 1000 + (time_us - sample->time_us));
}

}  // namespace

std::optional<SpreadPoint> SpreadAt(const std::vector<const PositionTrack*>& tracks,
                                    int64_t time_us, int64_t schedule_total_ms) {
  std::vector<int64_t> positions_us;
  for (const PositionTrack* track : tracks) {
    size_t cursor = 0;
    Extrapolate(LastAt(*track, cursor, time_us), time_us, positions_us);
  }
  const int64_t total_us = std::max<int64_t>(schedule_total_ms, 0) * 1000;
  size_t wrap_cursor = 0;
  return SpreadOf(positions_us, time_us,
                  PassAt(PassWraps(tracks, total_us), wrap_cursor, time_us, total_us));
}

std::vector<SpreadPoint> SpreadSeries(const std::vector<const PositionTrack*>& tracks,
                                      int64_t from_us, int64_t to_us, int64_t step_us,
                                      int64_t schedule_total_ms) {
  std::vector<SpreadPoint> points;
  if (step_us <= 0) return points;
  std::vector<size_t> cursors(tracks.size(), 0);
  std::vector<int64_t> positions_us;
  const int64_t total_us = std::max<int64_t>(schedule_total_ms, 0) * 1000;
  const std::vector<PassWrap> wraps = PassWraps(tracks, total_us);
  size_t wrap_cursor = 0;
  for (int64_t time_us = from_us; time_us <= to_us; time_us += step_us) {
    positions_us.clear();
    for (size_t i = 0; i < tracks.size(); ++i) {
      Extrapolate(LastAt(*tracks[i], cursors[i], time_us), time_us, positions_us);
    }
    const int64_t pass_us = PassAt(wraps, wrap_cursor, time_us, total_us);
    if (auto point = SpreadOf(positions_us, time_us, pass_us)) points.push_back(*point);
  }
  return points;
}

std::optional<SpreadSummary> Summarize(const std::vector<SpreadPoint>& points, int64_t from_us) {
  std::vector<int64_t> values;
  for (const auto& point : points) {
    if (point.time_us >= from_us) values.push_back(point.spread_us);
  }
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto rank = [&](int percent) {
    // Nearest rank: the smallest value with at least `percent` % of values at or below it.
    const size_t n = values.size();
    size_t index = (n * static_cast<size_t>(percent) + 99) / 100;
    return values[std::max<size_t>(index, 1) - 1];
  };
  return SpreadSummary{values.size(), rank(50), rank(99), values.back()};
}

}  // namespace scenario
