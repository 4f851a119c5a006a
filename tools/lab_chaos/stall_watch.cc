/*
 * Measures how late the machine runs things, all from one background thread that the constructor
 * starts and the destructor stops. Each 5 ms sleep that wakes more than kRecordedLateUs late is
 * recorded as a Stall. Every kPeriodsPerHoldSample periods, each watched process's per-thread
 * run-queue wait is sampled into HeldIntervals. Queries take the same mutex the thread holds while
 * it records. LongestHoldWithin slides a window of `window_us` over a process's intervals to find
 * the worst span.
 */
#include "tools/lab_chaos/stall_watch.h"

#include <algorithm>

#include "lab/process_figures.h"

namespace lab_chaos {

// The intervals must be in time order for partition_point and the window. Example with a 100 ms
// window and intervals at 10, 50 and 120 ms holding 5, 7 and 3 ms: at 120 the interval at 10
// leaves the window (10 <= 120 - 100), so the sum there is 10 ms.
Hold LongestHoldWithin(const std::vector<HeldInterval>& intervals, int64_t from_us, int64_t to_us,
                       int64_t window_us) {
  Hold longest;
  int64_t sum_us = 0;
  // Only what was held from `from_us` on counts: before it, the faults of a
  // run (floods, frozen peers) may keep a machine busy on purpose.
  size_t first = static_cast<size_t>(
      std::partition_point(intervals.begin(), intervals.end(),
                           [&](const HeldInterval& interval) { return interval.at_us < from_us; }) -
      intervals.begin());
  for (size_t last = first; last < intervals.size(); ++last) {
    sum_us += intervals[last].held_us;
    while (intervals[first].at_us <= intervals[last].at_us - window_us) {
      sum_us -= intervals[first++].held_us;
    }
    const int64_t at_us = intervals[last].at_us;
    // Spans ending after `to_us` do not count; since the test is strictly greater, the earliest of
    // equal holds is kept. With nothing above zero the result stays {0, 0}.
    if (at_us <= to_us && sum_us > longest.held_us) {
      longest = {at_us, sum_us};
    }
  }
  return longest;
}

// thread_ is the last member, so epoch_, stop_, the mutex and the containers are built before
// Watch starts using them.
StallWatch::StallWatch(RunEpoch epoch) : epoch_(epoch), thread_([this] { Watch(); }) {}

// The thread checks stop_ only between sleeps, so the destructor can wait up to about one period.
StallWatch::~StallWatch() {
  stop_.store(true);
  thread_.join();
}

void StallWatch::Watch() {
  for (int period = 1; !stop_.load(); ++period) {
    // Lateness is measured against the time asked for, not the time the sleep began.
    const lab::Clock::time_point asked = lab::Clock::now() + kPeriod;
    std::this_thread::sleep_until(asked);
    const lab::Clock::time_point woke = lab::Clock::now();
    const int64_t late_us =
        std::chrono::duration_cast<std::chrono::microseconds>(woke - asked).count();
    std::lock_guard lock(mutex_);
    if (late_us > kRecordedLateUs) stalls_.push_back({epoch_.SinceUs(woke), late_us});
    // With a 5 ms period and 10 periods per sample, processes are sampled about every 50 ms.
    if (period % kPeriodsPerHoldSample == 0) SampleProcesses(epoch_.SinceUs(woke));
  }
}

void StallWatch::SampleProcesses(int64_t at_us) {
  for (auto& [pid, watched] : processes_) {
    const std::map<pid_t, int64_t> waited_ns = lab::ThreadRunQueueWaitNanos(pid);
    int64_t held_ns = 0;
    for (const auto& [thread, total_ns] : waited_ns) {
      const auto before = watched.waited_ns.find(thread);
      // A thread born since the last sample waited all of its total in this interval.
      const int64_t since_ns =
          before == watched.waited_ns.end() ? total_ns : total_ns - before->second;
      // The hold is the longest wait of any single thread in the interval, not the sum over
      // threads.
      held_ns = std::max(held_ns, since_ns);
    }
    // Threads that ended since the last sample drop out of the map, and their waits are not
    // counted again.
    watched.waited_ns = waited_ns;
    // Nanoseconds to microseconds, truncated.
    watched.intervals.push_back({at_us, held_ns / 1000});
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

void StallWatch::WatchProcess(pid_t pid, std::string name) {
  std::lock_guard lock(mutex_);
  Watched watched;
  watched.name = std::move(name);
  // What the process waited before it was watched is not counted.
  watched.waited_ns = lab::ThreadRunQueueWaitNanos(pid);
  // Watching a pid that is already watched replaces its record, including its intervals.
  processes_[pid] = std::move(watched);
}

void StallWatch::ForgetProcess(pid_t pid) {
  std::lock_guard lock(mutex_);
  const auto found = processes_.find(pid);
  if (found == processes_.end()) return;
  // Kept so that the holds of processes already ended still count in LongestProcessHoldIn.
  forgotten_.push_back(std::move(found->second));
  processes_.erase(found);
}

StallWatch::ProcessHold StallWatch::LongestProcessHoldIn(int64_t from_us, int64_t to_us,
                                                         int64_t window_us) const {
  std::lock_guard lock(mutex_);
  ProcessHold longest;
  const auto consider = [&](const Watched& watched) {
    const Hold hold = LongestHoldWithin(watched.intervals, from_us, to_us, window_us);
    if (hold.held_us > longest.hold.held_us) longest = {watched.name, hold};
  };
  for (const auto& [pid, watched] : processes_) consider(watched);
  for (const Watched& watched : forgotten_) consider(watched);
  return longest;
}

}  // namespace lab_chaos
