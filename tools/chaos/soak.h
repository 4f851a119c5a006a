// A long soak on the simulated LAN: one sync group of Pacewire devices with
// reference pages for many virtual hours, on a wire that loses datagrams, with
// clocks that drift, hours apart, and every hour one restart and one wall-clock
// step; a monitoring tool watches one device throughout, past the monitoring
// packet limit. Each virtual hour is judged as it ends, and only what is still
// needed is kept, so memory must stay flat however long the run.
//
// Every hour, at :20 a device restarts (parent, a child, the highest address,
// the lowest address in turn), and at :40 a device's wall clock steps (the
// parent, a child, each twice, forward and back in turn). Checked each hour:
// - spread: from the wire and the clocks alone, as in the chaos campaign's
//   quiet phase (D + 2 ms + drift, with D the wire's longest one-way delay),
//   but with the drift of a take-over: two clocks over a search period and two
//   ticks, as children run on their own while the parent is away. The
//   restarted device's page is left out from its restart until its own
//   one-parent bound after it is back (it starts afresh, then adopts);
// - page jumps: between two positions told to one page in a row, within the
//   spread limit, and within TakeOverJumpLimitUs (fault_jumps.h) from a tick
//   before a restart to the restarted device's own one-parent bound;
// - one parent at the end of the hour (a page may go untold for a tick when
//   its packet is lost, and for a search period during a take-over: the
//   longest silence is reported, not bounded);
// - memory: the heap (less the pages' records) and the LAN scheduler's queue,
//   against the first hour's end: at most 16 KiB and 64 actions more, plus
//   kHeapPerRestartBytes (churn.h) per restart since;
// - monitoring: the watched device sends its packets to the tool, which asks
//   again every 30 s. A run of packets that does not end with a restart ends
//   at the monitoring packet limit: it spans at most 36000 ticks of the
//   device (+- its drift and a tick lost at either end), and at most 40 fewer
//   after a start (a new destination's sender is made on the 30th datagram
//   handled, while the count already runs); no more than 36001 packets
//   arrive; the tool's next request switches monitoring on again within a
//   resend period. Every packet's isMaster matches the page's role (away from
//   role changes), and its packetClock is the device's wall clock (away from
//   its steps): arrival less packetClock between 0 and D + 1 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/time_units.h"
#include "tools/chaos/invariants.h"

namespace chaos {

struct SoakSettings {
  uint64_t seed = 1;
  int64_t hours = 24;
  size_t devices = 8;
  double drift_ppm = 100;  // the devices' drifts spread evenly over +-drift_ppm
  double loss_probability = 0.01;
  int64_t delay_us = 500;
  int64_t jitter_us = 1000;
  int64_t restart_down_us = 2 * sim::kSecondUs;
  int64_t clock_step_us = 3600 * sim::kSecondUs;
  int64_t monitor_resend_us = 30 * sim::kSecondUs;  // pacewire-monitor's default
};

struct SoakHour {
  int64_t hour = 0;       // 1 for the first
  std::string restarted;  // "10.0.0.3 (parent)"
  std::string stepped;    // "10.0.0.3 (child) +3600 s"
  std::string parent_at_end;
  int64_t max_spread_us = 0;
  int64_t largest_jump_us = 0;          // signed, away from the restart
  int64_t largest_restart_jump_us = 0;  // signed, around the restart
  size_t role_changes = 0;
  int64_t longest_silence_us = 0;  // longest a page went untold
  MemoryProbe memory;
  int64_t heap_growth_bytes = 0;  // from the first hour's end
  int64_t pending_growth = 0;
  uint64_t monitoring_packets = 0;  // received by the tool in the hour
  uint64_t monitoring_limit_crossings = 0;
};

struct SoakReport {
  SoakSettings settings;
  int64_t delay_us = 0;  // D
  int64_t spread_limit_us = 0;
  int64_t restart_jump_limit_us = 0;
  std::string watched;  // the device the monitoring tool watches
  std::vector<SoakHour> hours;
  uint64_t monitoring_limit_crossings = 0;
  uint64_t monitoring_packets = 0;
  uint64_t monitoring_requests = 0;
  int64_t longest_monitoring_run_packets = 0;
  int64_t longest_off_after_limit_us = 0;
  uint64_t trace_digest = 0;
  std::vector<Violation> violations;

  bool ok() const { return violations.empty(); }
};

// Runs the soak; `on_hour` gets each hour as soon as it is judged, with the
// report so far.
using SoakHourObserver = std::function<void(const SoakHour&, const SoakReport&)>;
SoakReport RunSoak(const SoakSettings& settings, const SoakHourObserver& on_hour = {});

// "hour 3: restart 10.0.0.8 (parent), step ...; spread 2.1 ms; heap +320 B; ..."
std::string SoakHourText(const SoakHour& hour, const SoakReport& report);
// The verdict, the worst figures and every violation, in a few lines.
std::string SoakSummaryText(const SoakReport& report, double wall_seconds);
nlohmann::json SoakJson(const SoakReport& report);

}  // namespace chaos
