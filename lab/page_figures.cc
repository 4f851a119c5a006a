#include "lab/page_figures.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "scenario/page_moves.h"
#include "scenario/pass_spread.h"

namespace lab {

namespace {

// How long before a wrap its jump is measured from, and how near a wrap a
// page's move counts as that wrap's: a child hears of a new pass at most a
// tick or two after its parent.
constexpr int64_t kWrapLookbackUs = 200000;
constexpr int64_t kWrapWindowUs = 500000;
// A page told nothing for this long displays nothing worth comparing.
constexpr int64_t kStaleUs = 1000000;
// A line answers a sync packet when the module dated it this near the
// packet's arrival at the observer (it dates a position by the whole
// millisecond in which the datagram arrived).
constexpr int64_t kSamePacketUs = 1000;

struct Told {
  int64_t read_us;
  int64_t dated_us;
  int64_t position_ms;
};

int64_t ModuleClockOnMachine(const PageRun& run, const ToldPosition& told) {
  if (!told.clock_wall_us) return told.read_wall_us;
  int64_t best = *told.clock_wall_us;
  for (const int64_t offset : run.clock_offsets_us) {
    const int64_t candidate = *told.clock_wall_us - offset;
    if (std::llabs(candidate - told.read_wall_us) < std::llabs(best - told.read_wall_us)) {
      best = candidate;
    }
  }
  return best;
}

// The kernel arrival of the sync packet a line answers: the last one the
// observer took in before the page read the line, when the module dated the
// line within kSamePacketUs of it (a device tells its page a position after
// each sync packet of its group).
std::optional<int64_t> AnsweredPacketArrival(const std::vector<ObservedSyncPacket>& packets,
                                             const PageRun& run, const ToldPosition& told) {
  const auto after = std::upper_bound(packets.begin(), packets.end(), told.read_wall_us,
                                      [](int64_t us, const ObservedSyncPacket& packet) {
                                        return us < packet.kernel_arrival_wall_us;
                                      });
  if (after == packets.begin() || !told.clock_wall_us) return std::nullopt;
  const int64_t arrival = std::prev(after)->kernel_arrival_wall_us;
  if (std::llabs(ModuleClockOnMachine(run, told) - arrival) > kSamePacketUs) return std::nullopt;
  return arrival;
}

std::vector<ObservedSyncPacket> SortedByArrival(std::vector<ObservedSyncPacket> packets) {
  std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) {
    return a.kernel_arrival_wall_us < b.kernel_arrival_wall_us;
  });
  return packets;
}

int64_t DatedAt(const PageRun& run, const ToldPosition& told, Dating dating,
                const std::vector<ObservedSyncPacket>& sorted_packets) {
  switch (dating) {
    case Dating::kLineArrival:
      return told.read_wall_us;
    case Dating::kModuleClock:
      return ModuleClockOnMachine(run, told);
    case Dating::kKernelArrival:
      return AnsweredPacketArrival(sorted_packets, run, told)
          .value_or(ModuleClockOnMachine(run, told));
  }
  return told.read_wall_us;
}

std::vector<Told> DatedTold(const PageRun& run, Dating dating,
                            const std::vector<ObservedSyncPacket>& sorted_packets) {
  std::vector<Told> told;
  for (const ToldPosition& position : run.positions) {
    told.push_back({position.read_wall_us, DatedAt(run, position, dating, sorted_packets),
                    position.position_ms});
  }
  return told;
}

// The pass wraps of the positions told to a page while its device was the
// parent.
std::vector<scenario::PassWrap> ParentWraps(const std::vector<PageRun>& runs, Dating dating,
                                            int64_t from_us, int64_t to_us, int32_t schedule_ms,
                                            const std::vector<ObservedSyncPacket>& sorted_packets) {
  std::vector<scenario::PositionSample> parent;
  for (const PageRun& run : runs) {
    for (const ToldPosition& told : run.positions) {
      if (told.parent) {
        parent.push_back({DatedAt(run, told, dating, sorted_packets), told.position_ms});
      }
    }
  }
  std::sort(parent.begin(), parent.end(),
            [](const auto& a, const auto& b) { return a.time_us < b.time_us; });
  std::vector<scenario::PassWrap> wraps =
      scenario::PassWraps(parent, from_us, to_us, int64_t{schedule_ms} * 1000, kWrapLookbackUs);
  // Only the end of a whole pass: a device that took the parent role with a
  // clock of its own (a fault) lowers the parent's position too.
  std::erase_if(wraps, [&](const scenario::PassWrap& wrap) {
    return !tool_kit::IsPassWrap(wrap.reached_us, wrap.reached_us - wrap.jump_us,
                                 int64_t{schedule_ms} * 1000);
  });
  return wraps;
}

}  // namespace

std::vector<scenario::PositionSample> DatedPositions(
    const PageRun& run, Dating dating, const std::vector<ObservedSyncPacket>& packets) {
  std::vector<scenario::PositionSample> samples;
  for (const Told& told : DatedTold(run, dating, SortedByArrival(packets))) {
    samples.push_back({told.dated_us, told.position_ms});
  }
  return samples;
}

Spread MillisecondsSpreadOf(const std::vector<int64_t>& values_us) {
  std::vector<double> values_ms;
  for (const int64_t us : values_us) values_ms.push_back(static_cast<double>(us) / 1000.0);
  return SpreadOf(std::move(values_ms));
}

std::vector<int64_t> SpreadSeries(const std::vector<PageRun>& runs, Dating dating, int64_t from_us,
                                  int64_t to_us, int64_t step_us, int32_t schedule_ms,
                                  const std::vector<ObservedSyncPacket>& packets) {
  const std::vector<ObservedSyncPacket> sorted = SortedByArrival(packets);
  const std::vector<scenario::PassWrap> wraps =
      ParentWraps(runs, dating, std::numeric_limits<int64_t>::min(),
                  std::numeric_limits<int64_t>::max(), schedule_ms, sorted);
  std::vector<std::vector<Told>> told;
  for (const PageRun& run : runs) told.push_back(DatedTold(run, dating, sorted));
  std::vector<size_t> cursor(runs.size(), 0);

  std::vector<int64_t> spreads;
  std::vector<int64_t> displayed;
  for (int64_t instant = from_us; instant <= to_us; instant += step_us) {
    displayed.clear();
    for (size_t r = 0; r < runs.size(); ++r) {
      if (runs[r].started_wall_us > instant) continue;
      if (runs[r].ended_wall_us && *runs[r].ended_wall_us <= instant) continue;
      while (cursor[r] < told[r].size() && told[r][cursor[r]].read_us <= instant) ++cursor[r];
      if (cursor[r] == 0) continue;
      const Told& latest = told[r][cursor[r] - 1];
      if (instant - latest.read_us > kStaleUs) continue;
      displayed.push_back(latest.position_ms * 1000 + (instant - latest.dated_us));
    }
    if (displayed.size() < 2) continue;
    // Compared around the pass the parent played most nearly then.
    int64_t pass_us = int64_t{schedule_ms} * 1000;
    int64_t nearest = std::numeric_limits<int64_t>::max();
    for (const auto& wrap : wraps) {
      if (std::llabs(wrap.time_us - instant) < nearest) {
        nearest = std::llabs(wrap.time_us - instant);
        pass_us = wrap.jump_us;
      }
    }
    spreads.push_back(static_cast<int64_t>(tool_kit::SpreadAroundPass(displayed, pass_us)));
  }
  return spreads;
}

std::vector<int64_t> ArrivalToLineLatencies(const std::vector<PageRun>& runs,
                                            const std::vector<ObservedSyncPacket>& packets,
                                            int64_t from_us, int64_t to_us) {
  const std::vector<ObservedSyncPacket> sorted = SortedByArrival(packets);
  std::vector<int64_t> latencies;
  for (const PageRun& run : runs) {
    for (const ToldPosition& told : run.positions) {
      if (told.read_wall_us < from_us || told.read_wall_us > to_us) continue;
      if (const auto arrival = AnsweredPacketArrival(sorted, run, told)) {
        latencies.push_back(told.read_wall_us - *arrival);
      }
    }
  }
  return latencies;
}

PageJump LargestPageJump(const std::vector<PageRun>& runs, Dating dating, int64_t from_us,
                         int64_t to_us, int32_t schedule_ms, std::optional<size_t> left_out) {
  const std::vector<scenario::PassWrap> wraps = ParentWraps(
      runs, dating, from_us - int64_t{schedule_ms} * 1000, to_us + kWrapWindowUs, schedule_ms, {});
  PageJump largest;
  for (const PageRun& run : runs) {
    if (left_out && run.device == *left_out) continue;
    for (const scenario::PageMove& move :
         scenario::PageMoves(DatedPositions(run, dating), wraps, from_us, to_us, kWrapWindowUs)) {
      ++largest.moves;
      if (std::llabs(move.moved_us) > std::llabs(largest.moved_us)) {
        largest.moved_us = move.moved_us;
        largest.host_number = run.host_number;
        largest.at_wall_us = move.time_us;
      }
    }
  }
  return largest;
}

std::optional<int64_t> FirstParentAnnouncement(const std::vector<PageRun>& runs, int64_t after_us,
                                               size_t left_out) {
  std::optional<int64_t> first;
  for (const PageRun& run : runs) {
    if (run.device == left_out) continue;
    for (const int64_t at : run.parent_announced_wall_us) {
      if (at > after_us && (!first || at < *first)) first = at;
    }
  }
  return first;
}

}  // namespace lab
