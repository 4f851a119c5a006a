#include "tools/lab_chaos/stall_watch.h"

namespace lab_chaos {

StallWatch::StallWatch(RunEpoch epoch) : epoch_(epoch), thread_([this] { Watch(); }) {}

StallWatch::~StallWatch() {
  stop_.store(true);
  thread_.join();
}

void StallWatch::Watch() {
  while (!stop_.load()) {
    const lab::Clock::time_point asked = lab::Clock::now() + kPeriod;
    std::this_thread::sleep_until(asked);
    const lab::Clock::time_point woke = lab::Clock::now();
    const int64_t late_us =
        std::chrono::duration_cast<std::chrono::microseconds>(woke - asked).count();
    if (late_us > kRecordedLateUs) {
      std::lock_guard lock(mutex_);
      stalls_.push_back({epoch_.SinceUs(woke), late_us});
    }
  }
}

StallWatch::Stall StallWatch::LongestIn(int64_t from_us, int64_t to_us) const {
  std::lock_guard lock(mutex_);
  Stall longest;
  for (const Stall& stall : stalls_) {
    if (stall.at_us >= from_us && stall.at_us <= to_us && stall.late_us > longest.late_us) {
      longest = stall;
    }
  }
  return longest;
}

}  // namespace lab_chaos
