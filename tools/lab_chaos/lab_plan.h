// One chaos run on real kernels, drawn from a seed: the simulated campaign's
// plan (devices, groups, schedules, wire windows, partitions, restarts) taken
// as it is, plus what only real processes can suffer: frozen players
// (SIGSTOP/SIGCONT), pages that stop reading their channel, device wall clocks
// set ahead or behind, bursts of hostile datagrams, bad page lines and rate
// limits on a device's link; and a Cuebell pair whose events must all arrive
// once the faults are over.
//
// The plan is a pure function of the seed and the settings, so a failing run
// is replayed with the same --seed (and --seconds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/chaos/plan.h"

namespace lab_chaos {

struct LabPlanSettings {
  int64_t run_ms = 60000;  // fault phase plus quiet phase
  // The quiet phase must hold the one-parent bound (under 7 s), a stretch of
  // spread checks and the memory samples.
  int64_t min_quiet_ms = 22000;
  size_t max_devices = 10;
};

// Times are milliseconds from the start of the run; devices are indices into
// base.devices.
struct FreezeFault {  // SIGSTOP at at_ms, SIGCONT for_ms later
  size_t device = 0;
  int64_t at_ms = 0;
  int64_t for_ms = 0;
};
struct DeafPageFault {  // the page reads nothing of its channel for for_ms
  size_t device = 0;
  int64_t at_ms = 0;
  int64_t for_ms = 0;
};
struct WallClockFault {  // from at_ms the device's wall clock is offset_ms off
  size_t device = 0;
  int64_t at_ms = 0;
  int64_t offset_ms = 0;
};
struct FloodFault {  // hostile datagrams at every device for for_ms
  int64_t at_ms = 0;
  int64_t for_ms = 0;
  uint64_t per_second = 0;
};
struct BadLinesFault {  // lines no page should send, written to the device's module
  size_t device = 0;
  int64_t at_ms = 0;
  size_t count = 0;
};
struct RateLimitFault {  // the device's outgoing link limited to kbit_per_second
  size_t device = 0;
  int64_t at_ms = 0;
  int64_t until_ms = 0;
  int64_t kbit_per_second = 0;
};

struct LabPlan {
  chaos::ChaosPlan base;  // quiet_wire and the platform refusals are not used here
  std::vector<FreezeFault> freezes;
  std::vector<DeafPageFault> deaf_pages;
  // The first of each device at 0; all are set right when the quiet phase starts.
  std::vector<WallClockFault> wall_clocks;
  std::vector<FloodFault> floods;
  std::vector<BadLinesFault> bad_lines;
  std::vector<RateLimitFault> rate_limits;
  // The Cuebell pair: both modules see the wire faults, floods and a freeze;
  // events go from the first page to the second, one each event_spacing_ms.
  bool freeze_cuebell = false;
  int64_t cuebell_freeze_at_ms = 0;
  int64_t event_spacing_ms = 400;

  int64_t quiet_from_ms() const { return base.quiet_from_us() / 1000; }
  int64_t end_ms() const { return base.end_us() / 1000; }
};

LabPlan MakeLabPlan(uint64_t seed, const LabPlanSettings& settings);

// A device wall-clock offset that the real backend can meet on a real device:
// behind, or more than ten seconds ahead. (The kernel's datagram time stamps
// are not faked; an offset up to ten seconds ahead would make every stamp
// look that much older, which no real clock step does.)
bool IsPlausibleWallOffset(int64_t offset_ms);

// The plan for people: the base plan's lines, then the lab's own faults.
std::string DescribeLabPlan(const LabPlan& plan);

}  // namespace lab_chaos
