// The figures of what a group's pages were told, on hand-made records: how a
// position is dated, what counts as a page jump, how pages compare across the
// end of a pass, and which sync packet a line answers.
#include "lab/page_figures.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace lab {
namespace {

constexpr int32_t kScheduleMs = 30000;
constexpr int64_t kStartUs = 1'700'000'000'000'000;  // a wall-clock moment
constexpr int64_t kHourUs = 3'600'000'000;

// One position told at `at_ms` after kStartUs, read `late_ms` after it held,
// its module clock `clock_off_us` away from the machine's.
ToldPosition Told(int64_t at_ms, int64_t position_ms, int64_t late_ms = 0, int64_t clock_off_us = 0,
                  bool parent = false) {
  ToldPosition told;
  told.read_wall_us = kStartUs + (at_ms + late_ms) * 1000;
  told.position_ms = position_ms;
  told.clock_wall_us = kStartUs + at_ms * 1000 + clock_off_us;
  told.parent = parent;
  return told;
}

// The position of a group `ahead_ms` ahead of the time since kStartUs, moved
// by `moved_ms` from `moved_at_ms` on, wrapping after each pass of `pass_ms`.
struct GroupClock {
  int64_t ahead_ms = 0;
  int64_t moved_at_ms = INT64_MAX;
  int64_t moved_ms = 0;
  int64_t pass_ms = kScheduleMs + 100;  // a pass lasts its duration and a tick's overshoot
  int64_t PositionAt(int64_t at_ms) const {
    const int64_t position = at_ms + ahead_ms + (at_ms >= moved_at_ms ? moved_ms : 0);
    return (position % pass_ms + pass_ms) % pass_ms;
  }
};

// A page told the group's position every 100 ms from `from_ms` to `to_ms`.
PageRun SteadyPage(size_t device, bool parent, int64_t from_ms, int64_t to_ms,
                   const GroupClock& clock = {}) {
  PageRun run;
  run.device = device;
  run.host_number = 11 + static_cast<int>(device);
  run.started_wall_us = kStartUs + from_ms * 1000 - 1000;
  run.clock_offsets_us = {0};
  for (int64_t at = from_ms; at <= to_ms; at += 100) {
    run.positions.push_back(Told(at, clock.PositionAt(at), 0, 0, parent));
  }
  return run;
}

TEST(PageFigures, AModuleClockIsMovedBackByTheDeviceOffsetNearestItsReading) {
  PageRun run;
  run.clock_offsets_us = {0, kHourUs, -2 * kHourUs};
  run.positions = {Told(0, 0, 3), Told(100, 100, 40, kHourUs), Told(200, 200, 1, -2 * kHourUs)};
  run.positions.back().clock_wall_us.reset();  // a build without the key: dated as read

  const auto dated = DatedPositions(run, Dating::kModuleClock);
  ASSERT_EQ(dated.size(), 3u);
  EXPECT_EQ(dated[0].time_us, kStartUs);
  EXPECT_EQ(dated[1].time_us, kStartUs + 100'000);
  EXPECT_EQ(dated[2].time_us, kStartUs + 201'000);
  EXPECT_EQ(DatedPositions(run, Dating::kLineArrival)[1].time_us, kStartUs + 140'000);
}

TEST(PageFigures, AJumpIsAMoveOtherThanWithTimeButNotTheEndOfAPass) {
  struct Case {
    std::string name;
    int64_t moved_to_ms;         // where the position goes at 25 s
    bool whole_group;            // the parent's page too, or only the child's
    int64_t expected_ms;         // the child's page's jump
    bool parent_stalls = false;  // the parent's page hears nothing for 0.4 s before the wrap
  };
  const std::vector<Case> cases = {
      {"no move", 25000, false, 0},
      {"the child 60 ms ahead", 25060, false, 60},
      // A restarted device took the parent role with its fresh clock and the
      // group followed: the parent's position fell, but not at a pass's end.
      {"the group back to a fresh clock's 3 s", 3000, true, -22000},
      {"no move, the parent's page stalled before the wrap", 25000, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupClock moved{.moved_at_ms = 25000, .moved_ms = c.moved_to_ms - 25000};
    PageRun parent = SteadyPage(0, true, 0, 40000, c.whole_group ? moved : GroupClock{});
    if (c.parent_stalls) {
      std::erase_if(parent.positions, [](const ToldPosition& told) {
        return told.read_wall_us > kStartUs + 29'700'000 &&
               told.read_wall_us < kStartUs + 30'100'000;
      });
    }
    const PageRun child = SteadyPage(1, false, 0, 40000, moved);
    // Only the child's page is judged: the parent's restarted device is left out.
    const PageJump jump = LargestPageJump({parent, child}, Dating::kModuleClock, kStartUs,
                                          kStartUs + 40'000'000, kScheduleMs, size_t{0});
    EXPECT_EQ(jump.moved_us / 1000, c.expected_ms);
    if (c.expected_ms != 0) {
      EXPECT_EQ(jump.host_number, 12);
    }
    // The pass wrap at 30.1 s, where the position falls by 30.1 s, is none.
    EXPECT_EQ(jump.moves, 400u);
  }
}

TEST(PageFigures, PagesAreComparedAroundThePassTheParentPlayed) {
  // The child is 5 ms behind: just after the parent's wrap at 30.1 s it is
  // still in the old pass, 30.1 s of position away.
  const std::vector<PageRun> runs = {SteadyPage(0, true, 0, 31000),
                                     SteadyPage(1, false, 0, 31000, {.ahead_ms = -5})};
  const std::vector<int64_t> spreads =
      SpreadSeries(runs, Dating::kModuleClock, kStartUs + 29'000'000, kStartUs + 31'000'000, 10'000,
                   kScheduleMs);
  ASSERT_FALSE(spreads.empty());
  for (const int64_t spread : spreads) EXPECT_EQ(spread, 5000);
}

TEST(PageFigures, ALineAnswersThePacketThatArrivedJustBeforeItWithinItsMillisecond) {
  PageRun run = SteadyPage(1, false, 0, 300);
  // Packets reach the observer 400 us after each line's millisecond began.
  std::vector<ObservedSyncPacket> packets;
  for (int64_t at = 0; at <= 300; at += 100) packets.push_back({kStartUs + at * 1000 + 400, 18});
  for (auto& told : run.positions) told.read_wall_us += 2400;  // 2 ms after the arrival
  run.positions[2].clock_wall_us = *run.positions[2].clock_wall_us - 50'000;  // matches none

  const std::vector<int64_t> latencies =
      ArrivalToLineLatencies({run}, packets, kStartUs, kStartUs + 1'000'000);
  EXPECT_EQ(latencies, (std::vector<int64_t>{2000, 2000, 2000}));
  const auto floor = DatedPositions(run, Dating::kKernelArrival, packets);
  EXPECT_EQ(floor[0].time_us, kStartUs + 400);
  EXPECT_EQ(floor[2].time_us, kStartUs + 150'000);  // by its own clock
}

}  // namespace
}  // namespace lab
