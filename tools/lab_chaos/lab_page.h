// The page of one Pacewire device in a lab run: it drives its module over
// the stdio channel the way a player page does (schedule, sync ID, address,
// page lengths as the position moves on) and records, from the module's
// lines, the roles it announced and the positions it told, in the same form
// the simulated campaign checks. A device keeps its page across restarts.
//
// Positions are dated by their "PLAYTIME_CLOCK" entry (the module runs with
// --play-time-clock): the device's wall-clock time at which the position
// held, taken back to the machine's clock by the offset the harness gave the
// device's clock. Roles are dated when the harness read them.
//
// Lines arrive on a process's reader thread; everything else happens on the
// run's thread; a mutex keeps them apart.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lab/child_process.h"
#include "tools/chaos/invariants.h"

namespace lab_chaos {

// The run's clocks at its start: every time a record holds is microseconds
// since then.
struct RunEpoch {
  lab::Clock::time_point steady;
  int64_t wall_us = 0;  // the machine's wall clock, Unix microseconds
  int64_t SinceUs(lab::Clock::time_point at) const;
};

class LabPage {
 public:
  LabPage(std::string address, int32_t sync_id, std::vector<int64_t> schedule_ms, RunEpoch epoch);

  // A fresh instance of the module runs in `process`: the page starts its
  // schedule from the first page (and sends nothing without a process).
  void Attach(lab::ChildProcess* process, lab::Clock::time_point at);
  // The module is gone (killed); nothing it said from here on counts.
  void Detach(lab::Clock::time_point at);
  // The device's wall clock is `offset_ms` off the machine's from `at` on.
  void ClockSet(int64_t offset_ms, lab::Clock::time_point at);
  // The page reads nothing of its channel until `until`.
  void GoDeaf(lab::Clock::time_point until);

  // Called with each line the module writes (on the reader thread).
  void OnLine(std::string_view line, lab::Clock::time_point read_at);

  chaos::DeviceRecord Record() const;
  int64_t schedule_total_ms() const;
  // Every line of every instance, each after its time in ms since the run
  // started, and the lines the page sent, marked "<".
  std::string Transcript() const;
  size_t position_count() const;

 private:
  void Send(const std::string& key, const std::string& value);  // mutex held
  std::optional<int64_t> WallOffsetAt(lab::Clock::time_point at,
                                      int64_t clock_us) const;  // mutex held

  const std::string address_;
  const int32_t sync_id_;
  const std::vector<int64_t> schedule_ms_;
  std::vector<int64_t> page_ends_ms_;
  const RunEpoch epoch_;

  mutable std::mutex mutex_;
  lab::ChildProcess* process_ = nullptr;  // none in tests: sent lines only go to the transcript
  bool attached_ = false;
  lab::Clock::time_point deaf_until_{};
  size_t page_index_ = 0;
  std::optional<int64_t> play_time_ms_;
  std::optional<int64_t> elapsed_pages_ms_;
  struct OffsetChange {
    lab::Clock::time_point at;
    int64_t offset_ms = 0;
  };
  std::vector<OffsetChange> offsets_;
  chaos::DeviceRecord record_;
  std::string transcript_;
};

}  // namespace lab_chaos
