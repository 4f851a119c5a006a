// When the monitor repeats a device's request: every second until the device
// answers, then the slow repeat, and every second again once it falls silent.
#include "tools/monitor/request_pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pacewire_monitor {
namespace {

using std::chrono::milliseconds;

// A device that sends a monitoring packet every 100 ms from `from_ms` until
// before `until_ms`.
struct Answering {
  int64_t from_ms = 0;
  int64_t until_ms = 0;
};

struct PacingCase {
  std::string name;
  milliseconds slow_every;
  std::vector<Answering> answers;
  int64_t run_ms = 0;
  std::vector<int64_t> requests_ms;
};

// The times of the requests to one device, the loop woken every 100 ms and at
// each time NextDueMs names.
std::vector<int64_t> RequestTimes(const PacingCase& c) {
  RequestPacing pacing(1, c.slow_every, 0);
  std::vector<int64_t> sent;
  int64_t now = 0;
  while (now < c.run_ms) {
    for (const Answering& a : c.answers) {
      if (now >= a.from_ms && now < a.until_ms && (now - a.from_ms) % 100 == 0) {
        pacing.Answered(0, now);
      }
    }
    for (const size_t device : pacing.TakeDue(now)) {
      EXPECT_EQ(device, 0u);
      sent.push_back(now);
    }
    const int64_t next_tick = (now / 100 + 1) * 100;
    now = std::min(next_tick, std::max(pacing.NextDueMs(), now + 1));
  }
  return sent;
}

TEST(RequestPacing, RepeatsEverySecondUntilAnsweredThenSlowlyAndAgainAfterSilence) {
  const std::vector<PacingCase> cases = {
      {"a device that never answers is asked every second",
       milliseconds(30000),
       {},
       4500,
       {0, 1000, 2000, 3000, 4000}},
      {"a device that answers is asked again only after the slow repeat",
       milliseconds(30000),
       {{1500, 70000}},
       65000,
       {0, 1000, 31000, 61000}},
      {"a device silent for 3 s is searched for every second again",
       milliseconds(30000),
       {{1500, 2000}},
       7000,
       {0, 1000, 4900, 5900, 6900}},
      {"a device back after silence gets the slow repeat again",
       milliseconds(30000),
       {{1500, 2000}, {5200, 40000}},
       37000,
       {0, 1000, 4900, 34900}},
      {"a slow repeat shorter than a second is kept",
       milliseconds(500),
       {},
       2200,
       {0, 500, 1000, 1500, 2000}},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestTimes(c), c.requests_ms);
  }
}

TEST(RequestPacing, EachDeviceHasItsOwnPace) {
  RequestPacing pacing(2, milliseconds(30000), 100);
  EXPECT_EQ(pacing.NextDueMs(), 100);
  EXPECT_TRUE(pacing.TakeDue(99).empty());
  EXPECT_EQ(pacing.TakeDue(100), (std::vector<size_t>{0, 1}));
  pacing.Answered(1, 600);
  EXPECT_EQ(pacing.NextDueMs(), 1100);
  EXPECT_EQ(pacing.TakeDue(1100), (std::vector<size_t>{0}));
  EXPECT_EQ(pacing.TakeDue(2100), (std::vector<size_t>{0}));
  EXPECT_EQ(pacing.TakeDue(3599), (std::vector<size_t>{0}));
  EXPECT_EQ(pacing.TakeDue(3600), (std::vector<size_t>{1})) << "silent since 600";
}

}  // namespace
}  // namespace pacewire_monitor
