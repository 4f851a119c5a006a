// One sync group of pacewire-host devices on the lab's LAN, each with the
// harness as its page: the devices can be killed and started again, and a
// device's wall clock can run hours away from the machine's and be stepped
// while it runs (Debian's libfaketime, preloaded). Every position told to a
// page is kept with the moment the page read it, and a namespace of its own
// records the group's sync packets with the kernel's arrival stamps.
//
// A device started with a clock offset runs with libfaketime: only its wall
// clock is moved (the monotonic clock is left alone, as a real clock step
// leaves it), and it reads its offset from a file at most once a second, so a
// step takes effect within a second of SetClockOffset.
//
// All pages of the schedule have the same length, so the page never needs to
// tell its module a new page's duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lab/netns_lab.h"

namespace lab {

struct PacewireGroupOptions {
  std::string pacewire_host;  // absolute path of the program
  std::vector<int> host_numbers = {11, 12, 13, 14};
  int32_t sync_id = 4242;
  int32_t page_ms = 10000;
  int32_t schedule_ms = 30000;  // a whole number of pages
  uint16_t sync_port = 47475;
  // Runs the program with --play-time-clock, so that each play-time message
  // says when its position held; off for a build that does not know it.
  bool play_time_clock = true;
  std::string tag = "pg";
  std::string subnet = "10.78.0";
};

// One position told to a page.
struct ToldPosition {
  int64_t read_wall_us = 0;  // when the harness read the line, on the machine's wall clock
  int64_t position_ms = 0;   // into the schedule: the page's start plus the time into it
  // "PLAYTIME_CLOCK": when the position held, on the device's own wall clock.
  std::optional<int64_t> clock_wall_us;
  bool parent = false;  // the device's role as last announced before the line
};

// A device's module from one start to its end: its page's whole life.
struct PageRun {
  size_t device = 0;
  int host_number = 0;
  int64_t started_wall_us = 0;
  std::optional<int64_t> ended_wall_us;
  // Every offset of the device's wall clock from the machine's during the run.
  std::vector<int64_t> clock_offsets_us;
  std::vector<ToldPosition> positions;
  std::vector<int64_t> parent_announced_wall_us;  // "Device is set to parent"
};

// A sync packet of the group as the observer namespace's socket took it in.
struct ObservedSyncPacket {
  int64_t kernel_arrival_wall_us = 0;
  int ip_last_number = 0;
};

class PacewireGroup {
 public:
  // Builds the lab (one namespace per device and one for the observer). Nothing,
  // with `problem` set, when it cannot.
  static std::unique_ptr<PacewireGroup> Create(const PacewireGroupOptions& options,
                                               LabProblem* problem);
  ~PacewireGroup();
  PacewireGroup(const PacewireGroup&) = delete;
  PacewireGroup& operator=(const PacewireGroup&) = delete;

  size_t size() const { return options_.host_numbers.size(); }
  int host_number(size_t device) const { return options_.host_numbers.at(device); }
  const PacewireGroupOptions& options() const { return options_; }

  // Starts the device's module and its page (joins the group); `clock_offset`,
  // when given, runs the device's wall clock that far from the machine's. False,
  // with `error` set, when it cannot start or the device is running.
  bool Start(size_t device, std::string* error,
             std::optional<std::chrono::seconds> clock_offset = std::nullopt);
  // The device loses its power: SIGKILL, no goodbye.
  void Kill(size_t device);
  // Moves the running device's wall clock to `clock_offset` from the machine's
  // (a step of the difference). Only for a device started with an offset.
  bool SetClockOffset(size_t device, std::chrono::seconds clock_offset, std::string* error);
  bool IsRunning(size_t device) const;
  pid_t pid(size_t device) const;

  // Each running device's latest announced role is parent.
  std::vector<size_t> Parents() const;
  // Waits until exactly one running device calls itself parent, the others
  // children, and every running device has told its page a position since;
  // the parent's index.
  std::optional<size_t> WaitForOneParent(std::chrono::milliseconds timeout) const;

  // Every page run so far, in the order they started, as read up to now.
  std::vector<PageRun> Runs() const;
  // The group's sync packets the observer took in so far.
  std::vector<ObservedSyncPacket> ObservedPackets() const;

  // For failure messages: the device's log lines of its latest run.
  std::string Transcript(size_t device) const;

  // The machine's wall clock, in microseconds of Unix time.
  static int64_t WallMicrosNow();

 private:
  struct Device;
  explicit PacewireGroup(const PacewireGroupOptions& options);
  std::string ClockFile(size_t device) const;
  // The run's record, brought up to date with the lines read since the last
  // call (the harness's main thread only).
  const PageRun& ReadRun(size_t device, size_t run) const;

  PacewireGroupOptions options_;
  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<NamespaceUdpSocket> observer_;
  std::string clock_dir_;
  // The harness's steady clock against its wall clock, read once: line
  // arrivals are stamped on the steady clock.
  int64_t wall_minus_steady_us_ = 0;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace lab
