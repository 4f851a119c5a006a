// What the stall watch makes of a process's waits for a processor, and that it
// reads the kernel's account of a real process.
#include "tools/lab_chaos/stall_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lab/process_figures.h"

namespace lab_chaos {
namespace {

TEST(LongestHoldWithin, SumsTheWaitsOfTheBusiestSpanInTheRange) {
  // Intervals of 50 ms; the waits of the interval ending at `at_us`.
  const std::vector<HeldInterval> intervals = {
      {50000, 10000}, {100000, 30000}, {150000, 0},     {200000, 40000},
      {250000, 5000}, {300000, 0},     {350000, 90000}, {400000, 0},
  };
  struct Case {
    const char* name;
    int64_t from_us, to_us, window_us;
    int64_t held_us, at_us;
  };
  for (const Case& c : std::vector<Case>{
           {"one interval's span: the single longest wait", 0, 1000000, 50000, 90000, 350000},
           {"a span of four intervals", 0, 1000000, 200000, 135000, 350000},
           {"only spans ending before the big wait", 0, 300000, 200000, 80000, 200000},
           {"a span longer than every interval together", 0, 1000000, 10000000, 175000, 350000},
           {"a range where nothing waited", 400001, 1000000, 50000, 0, 0},
           {"waits before the range left out", 300000, 1000000, 10000000, 90000, 350000},
       }) {
    const Hold hold = LongestHoldWithin(intervals, c.from_us, c.to_us, c.window_us);
    EXPECT_EQ(hold.held_us, c.held_us) << c.name;
    EXPECT_EQ(hold.at_us, c.at_us) << c.name;
  }
  EXPECT_EQ(LongestHoldWithin({}, 0, 1000, 1000).held_us, 0);
}

TEST(ThreadRunQueueWaitNanos, ListsEveryThreadOfALiveProcessAndNothingOfAGoneOne) {
  const auto waits = lab::ThreadRunQueueWaitNanos(getpid());
  if (waits.empty()) GTEST_SKIP() << "this kernel keeps no per-thread scheduler figures";
  EXPECT_TRUE(waits.count(getpid()));
  for (const auto& [thread, waited_ns] : waits) EXPECT_GE(waited_ns, 0) << thread;
  EXPECT_TRUE(lab::ThreadRunQueueWaitNanos(-1).empty());
}

}  // namespace
}  // namespace lab_chaos
