// How late the machine let things run, seen two ways:
// - the harness's own thread asks to wake every few milliseconds and records
//   each wake that came later than asked;
// - every module process it is told of is sampled every kHoldSamplePeriod:
//   how long its threads waited on a run queue for a processor that was busy
//   with something else (the kernel's own account, per thread).
// On a machine shared with builds, a timing invariant that breaks while the
// machine held the module's threads up says more about the machine than about
// the modules; the run reports such a stall beside its violations.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/lab_chaos/lab_page.h"

namespace lab_chaos {

// One sampling interval of a watched process: the longest any one of its
// threads waited for a processor in the interval that ended at `at_us`.
struct HeldInterval {
  int64_t at_us = 0;
  int64_t held_us = 0;
};

// The most a process was held within any span of `window_us` that lies from
// `from_us` to `to_us` (intervals in time order, each counted from the moment
// it ended), and when that span ended.
struct Hold {
  int64_t at_us = 0;
  int64_t held_us = 0;
};
Hold LongestHoldWithin(const std::vector<HeldInterval>& intervals, int64_t from_us, int64_t to_us,
                       int64_t window_us);

class StallWatch {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(5);
  // Wakes later than this are recorded.
  static constexpr int64_t kRecordedLateUs = 10000;
  // Watched processes are sampled once in this many periods.
  static constexpr int kPeriodsPerHoldSample = 10;

  explicit StallWatch(RunEpoch epoch);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  struct Stall {
    int64_t at_us = 0;    // when the late wake came, since the run started
    int64_t late_us = 0;  // how much later than asked
  };
  // The harness's longest stall that ended from `from_us` to `to_us`; none when none was recorded.
  Stall LongestIn(int64_t from_us, int64_t to_us) const;

  // Samples `pid`, called `name` in reports, from now until it is forgotten.
  void WatchProcess(pid_t pid, std::string name);
  void ForgetProcess(pid_t pid);

  struct ProcessHold {
    std::string process;
    Hold hold;
  };
  // The watched process held up the most within a span of `window_us` ending
  // from `from_us` to `to_us`.
  ProcessHold LongestProcessHoldIn(int64_t from_us, int64_t to_us, int64_t window_us) const;

 private:
  void Watch();
  void SampleProcesses(int64_t at_us);  // mutex_ held

  struct Watched {
    std::string name;
    std::map<pid_t, int64_t> waited_ns;  // by thread, at the last sample
    std::vector<HeldInterval> intervals;
  };

  const RunEpoch epoch_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Stall> stalls_;
  std::map<pid_t, Watched> processes_;
  std::vector<Watched> forgotten_;
  std::thread thread_;
};

}  // namespace lab_chaos
