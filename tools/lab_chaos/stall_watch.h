// How late the machine let a harness thread run: a thread that asks to wake
// every few milliseconds and records each wake that came later than asked.
// On a machine shared with builds, a timing invariant that breaks while the
// harness itself could not run says more about the machine than about the
// modules; the run reports such a stall beside its violations.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/lab_chaos/lab_page.h"

namespace lab_chaos {

class StallWatch {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(5);
  // Wakes later than this are recorded.
  static constexpr int64_t kRecordedLateUs = 10000;

  explicit StallWatch(RunEpoch epoch);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  struct Stall {
    int64_t at_us = 0;    // when the late wake came, since the run started
    int64_t late_us = 0;  // how much later than asked
  };
  // The longest stall that ended from `from_us` to `to_us`; none when none was recorded.
  Stall LongestIn(int64_t from_us, int64_t to_us) const;

 private:
  void Watch();

  const RunEpoch epoch_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Stall> stalls_;
  std::thread thread_;
};

}  // namespace lab_chaos
