// What one simulator run is made of: the devices and their groups, the frame
// schedule their pages play, how long the run lasts, the seed, and the faults.
// Devices are numbered from 0 here, groups take consecutive devices in the
// order they are given, and device addresses follow DeviceAddresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/time_units.h"
#include "scenario/fault_timeline.h"

namespace lansim {

// A sync group keeps to one /24: its parent broadcasts to its own /24.
constexpr size_t kMaxGroupDevices = 254;
constexpr size_t kMaxDevices = 1024;

struct GroupOptions {
  int32_t sync_id = 1;
  size_t devices = 1;
};

struct ScenarioOptions {
  std::vector<GroupOptions> groups = {{1, 6}};
  std::vector<int64_t> schedule_ms = {10000, 15000, 5000};
  int64_t duration_us = 60 * sim::kSecondUs;
  uint64_t seed = 1;

  // The wire: a one-way delay plus a uniform jitter in [0, jitter], and
  // per-copy probabilities.
  int64_t delay_us = 200;
  int64_t jitter_us = 0;
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;

  // Each device's clock drift is drawn from [-drift_ppm, drift_ppm] and its
  // offset from [-clock_offset_us, clock_offset_us], by the seed.
  double drift_ppm = 0;
  int64_t clock_offset_us = 0;

  // Partitions, restarts and clock steps, by device address; the wire is
  // the one above throughout.
  scenario::FaultTimeline faults;

  size_t device_count() const;
  // DeviceAddresses(groups).
  std::vector<std::string> addresses() const;
};

// Every device's address, in group order: 10.0.0.1 to 10.0.0.254, then on
// the next /24s of the same Ethernet segment (10.0.1.1, ...). A group that
// does not fit in what is left of a /24 starts the next one, so up to 254
// devices are numbered as before: device k is 10.0.0.(k+1).
std::vector<std::string> DeviceAddresses(const std::vector<GroupOptions>& groups);

}  // namespace lansim
