/*
 * Soaks one group for many virtual hours on a wire with a fixed delay, jitter and loss. Each hour
 * restarts one device at minute 20 and steps one device's clock at minute 40, choosing the device
 * in rotation. The pages are then judged over three segments (before the restart, from the restart
 * to settling, and after), the hour's parents are counted, and memory is compared with hour 1. A
 * SoakMonitor asks one watched device for monitoring packets, and MonitoringWatch splits what
 * arrives into runs and checks their length and fields, adding its counts to the report. The text
 * and JSON functions only render a finished report.
 */
#include "tools/chaos/soak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>

#include "pacewire/play_timer_logic.h"
#include "scenario/group_run.h"
#include "tools/chaos/bounds.h"
#include "tools/chaos/churn.h"
#include "tools/chaos/duration_text.h"
#include "tools/chaos/fault_jumps.h"
#include "tools/chaos/run.h"
#include "tools/chaos/soak_monitor.h"

namespace chaos {
namespace {

using scenario::DeviceRole;

// Each soak hour is this long in virtual time, and the hour's restart and clock step fall at fixed
// offsets within it.
constexpr int64_t kHourUs = 3600 * sim::kSecondUs;
constexpr int64_t kRestartInHourUs = 20 * 60 * sim::kSecondUs;
constexpr int64_t kStepInHourUs = 40 * 60 * sim::kSecondUs;
// The port handed to the monitor's Watch along with the watched device's address.
constexpr uint16_t kSoakSyncPort = 47475;
// The monitoring tool's own address and port on the simulated LAN.
constexpr char kMonitorAddress[] = "10.0.0.250";
constexpr uint16_t kMonitorPort = 47480;
// Packets a device sends before monitoring switches itself off: the count
// goes past the limit constant on the last of them.
constexpr int64_t kMonitoringRunPackets = pacewire::PlayTimerLogic::kMonitoringPacketLimit + 1;
// A pause this long ends a run of monitoring packets (ten ticks in a row lost
// at 1 % loss is not to be expected).
constexpr int64_t kMonitoringGapUs = sim::kSecondUs;
// Role changes and clock steps of the watched device blur the packets' fields
// for this long.
constexpr int64_t kMonitoringSettleUs = sim::kSecondUs;
// Ticks from a switch-on to a new destination's first packet: 30 datagrams
// handled, at one sync packet a tick, and a few lost on the way.
constexpr double kSenderSetUpTicks = 40;
// The heap may grow by this much since hour 1, plus an allowance per hour, and the scheduler's
// queue by kPendingSlack actions.
constexpr int64_t kSoakHeapSlackBytes = 16 * 1024;
constexpr size_t kPendingSlack = 64;
// Three 10 s entries, whose 30000 ms total is used as the total in JudgeSegment.
const std::vector<int64_t> kScheduleMs = {10000, 10000, 10000};

std::vector<scenario::DeviceSetup> SoakDevices(const SoakSettings& settings) {
  std::vector<scenario::DeviceSetup> devices;
  const size_t n = settings.devices;
  for (size_t i = 0; i < n; ++i) {
    scenario::DeviceSetup device;
    // Addresses spread over 10..239. For example, n = 4 gives 10, 67, 125 and 182, which are
    // distinct whenever n is at most 230.
    device.address = "10.0.0." + std::to_string(10 + i * 230 / n);
    device.schedule_ms = kScheduleMs;
    // Clocks hours apart, and drifts over the whole range, fast and slow
    // mixed over the addresses.
    device.clock_offset_us = static_cast<int64_t>(i) * 37 * 60 * sim::kSecondUs - 2 * kHourUs;
    // Drift runs linearly from -drift_ppm at rank 0 to +drift_ppm at rank n-1. With n = 6 the
    // ranks are 0, 5, 4, 3, 2, 1, so with 50 ppm device 1 gets +50 and device 2 gets +30. When n
    // is a multiple of 5, ranks repeat. A lone device gets no drift.
    const size_t rank = (i * 5) % n;
    device.clock_drift_ppm = n > 1 ? -settings.drift_ppm + 2 * settings.drift_ppm *
                                                               static_cast<double>(rank) /
                                                               static_cast<double>(n - 1)
                                   : 0;
    devices.push_back(std::move(device));
  }
  return devices;
}

// The first device whose page says parent, or device_count() when none does. Callers clamp this
// with min(…, n - 1), which falls back to the last device.
size_t ParentIndex(const scenario::GroupRun& run) {
  for (size_t i = 0; i < run.device_count(); ++i) {
    if (run.page(i) && run.page(i)->role() == DeviceRole::kParent) return i;
  }
  return run.device_count();
}

std::string RoleText(const scenario::GroupRun& run, size_t device) {
  // A device with no page is named "child".
  return run.page(device) && run.page(device)->role() == DeviceRole::kParent ? "parent" : "child";
}

// The devices by address, lowest first.
std::vector<size_t> ByAddress(const scenario::GroupRun& run) {
  std::vector<size_t> order(run.device_count());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return LastAddressNumber(run.device(a).address) < LastAddressNumber(run.device(b).address);
  });
  return order;
}

// A child for turn `turn`, other than the highest and lowest when there are such.
size_t ChildFor(const scenario::GroupRun& run, size_t turn) {
  // With more than three devices, the lowest and highest addresses are never chosen here, since
  // they have hours of their own. The fallback is reached only when the parent is the sole
  // candidate, as with a single device, and it may then return the parent.
  const std::vector<size_t> order = ByAddress(run);
  const size_t parent = ParentIndex(run);
  std::vector<size_t> children;
  for (size_t i = 0; i < order.size(); ++i) {
    const bool edge = order.size() > 3 && (i == 0 || i + 1 == order.size());
    if (order[i] != parent && !edge) children.push_back(order[i]);
  }
  if (children.empty()) return order.front() == parent ? order.back() : order.front();
  // Successive turns cycle through the candidates: with candidates {a, b}, turn 3 picks b.
  return children[turn % children.size()];
}

// The monitoring tool's view of the watched device, judged as packets arrive.
class MonitoringWatch {
 public:
  // Holds references to the run, the settings and the report, all of which RunSoak keeps alive for
  // the watch's whole life. Only the drift's size matters, for the run-length tolerance.
  MonitoringWatch(scenario::GroupRun& run, size_t watched, const SoakSettings& settings,
                  int64_t delay_us, SoakReport& report)
      : run_(run),
        watched_(watched),
        settings_(settings),
        delay_us_(delay_us),
        drift_ppm_(std::fabs(run.device(watched).clock_drift_ppm)),
        report_(report) {}

  // Restart times excuse runs that end near them, and step times pause the clock check.
  void NoteRestart(int64_t at_us) { restarts_.push_back(at_us); }
  void NoteStep(int64_t at_us) { steps_.push_back(at_us); }

  void OnPacket(const pacewire::PacketMonitoring& packet) {
    const int64_t now = run_.now_us();
    // A pause longer than kMonitoringGapUs closes the previous run before this packet opens a new
    // one.
    if (last_us_ >= 0 && now - last_us_ > kMonitoringGapUs) CloseRun();
    if (first_us_ < 0) {
      first_us_ = now;
      // The first packet after a limit crossing ends the off period, and its length feeds the
      // report's longest.
      if (off_since_us_) {
        report_.longest_off_after_limit_us =
            std::max(report_.longest_off_after_limit_us, now - *off_since_us_);
        off_since_us_.reset();
      }
    }
    last_us_ = now;
    ++packets_;
    // hour_packets and hour_crossings are per-hour counters that RunSoak reads and resets after
    // each hour.
    ++hour_packets;
    ++report_.monitoring_packets;
    CheckFields(packet, now);
  }

  // At the end of the run: what is still open is judged only for a missing resume.
  void Finish(std::vector<Violation>& violations) {
    // An off period that outlasts the resend interval plus one gap means monitoring never came
    // back. The run still open at the end is not length-checked.
    if (off_since_us_ &&
        run_.now_us() - *off_since_us_ > settings_.monitor_resend_us + kMonitoringGapUs) {
      Add("monitoring stayed off from " + SecondsText(*off_since_us_) + " to the end");
    }
    // Mismatches are summed into one violation each, and only the first clock mismatch is
    // described.
    if (role_mismatches_ > 0) {
      Add(std::to_string(role_mismatches_) + " packet(s) with isMaster unlike the page's role");
    }
    if (clock_mismatches_ > 0) {
      Add(std::to_string(clock_mismatches_) + " packet(s) whose packetClock is not the device's " +
          "wall clock; first " + first_clock_mismatch_);
    }
    violations.insert(violations.end(), violations_.begin(), violations_.end());
  }

  uint64_t hour_packets = 0;
  uint64_t hour_crossings = 0;

 private:
  void Add(const std::string& detail) { violations_.push_back({"monitoring", detail}); }

  bool Near(const std::vector<int64_t>& times, int64_t from_us, int64_t to_us) const {
    // Both ends are inclusive.
    return std::any_of(times.begin(), times.end(),
                       [&](int64_t t) { return t >= from_us && t <= to_us; });
  }

  void CheckFields(const pacewire::PacketMonitoring& packet, int64_t now) {
    // Assumes the watched device has a page. isMaster is judged only once the page has at least
    // one role event and its last role change is more than a second old.
    const scenario::ReferencePage* page = run_.page(watched_);
    const auto& roles = page->role_events();
    if (!roles.empty() && roles.back().time_us < now - kMonitoringSettleUs) {
      const bool parent = page->role() == DeviceRole::kParent;
      if ((packet.isMaster != 0) != parent) ++role_mismatches_;
    }
    // Within a second after a clock step of the watched device, packetClock is not compared.
    if (Near(steps_, now - kMonitoringSettleUs, now)) return;
    const int64_t wall_ms =
        page->device().host().WallClockMicros() / static_cast<int64_t>(sim::kMillisecondUs);
    // The packet's age is the device's wall clock minus packetClock, and it must lie in 0..(delay
    // + 1 ms) / 1 ms + 1. With a 5000 us delay that is 0..7 ms.
    const int64_t age_ms = wall_ms - packet.packetClock;
    if (age_ms < 0 || age_ms > (delay_us_ + sim::kMillisecondUs) / sim::kMillisecondUs + 1) {
      // Every mismatch is counted, but only the first one's time and age are kept.
      if (clock_mismatches_++ == 0) {
        first_clock_mismatch_ = "at " + SecondsText(now) + ": " + std::to_string(age_ms) + " ms";
      }
    }
  }

  void CloseRun() {
    const int64_t first = first_us_;
    const int64_t last = last_us_;
    const int64_t packets = packets_;
    // State is reset before any judgement, so the next packet opens a fresh run even when this one
    // is excused.
    first_us_ = last_us_ = -1;
    packets_ = 0;
    // A restart ends a run: the fresh instance starts with monitoring off.
    if (Near(restarts_, last - delay_us_, last + kTickUs + delay_us_)) return;
    ++report_.monitoring_limit_crossings;
    ++hour_crossings;
    report_.longest_monitoring_run_packets =
        std::max(report_.longest_monitoring_run_packets, packets);
    // Monitoring counts as off from the run's last packet.
    off_since_us_ = last;
    // The count runs from the tick monitoring is switched on; packets leave
    // from the first tick the device's monitoring sender is there, which for
    // a new destination (after a start) is made on the 30th datagram handled.
    const double ticks = static_cast<double>(last - first) / static_cast<double>(kTickUs);
    const double most = static_cast<double>(kMonitoringRunPackets - 1);
    // With a limit of 1000, 100 ppm drift and 1 % loss: most = 1000 and tolerance = 3.1. The run
    // is accepted over 956.9..1003.1 ticks and with 970..1001 packets (1001 × 0.98 − 10,
    // truncated).
    const double tolerance = most * drift_ppm_ / 1e6 + 3;
    const double fewest_ticks = most - kSenderSetUpTicks - tolerance;
    const auto fewest = static_cast<int64_t>(
        static_cast<double>(kMonitoringRunPackets) * (1 - 2 * settings_.loss_probability) - 10);
    if (ticks > most + tolerance || ticks < fewest_ticks || packets > kMonitoringRunPackets ||
        packets < fewest) {
      // snprintf truncates the text at 199 characters.
      char text[200];
      std::snprintf(text, sizeof text,
                    "a run of %lld packets over %.1f ticks ended at %.3f s without a restart "
                    "(expected up to %lld packets over up to %.0f ticks)",
                    static_cast<long long>(packets), ticks,
                    static_cast<double>(last) / sim::kSecondUs,
                    static_cast<long long>(kMonitoringRunPackets), most);
      Add(text);
    }
  }

  scenario::GroupRun& run_;
  size_t watched_;
  const SoakSettings& settings_;
  int64_t delay_us_;
  double drift_ppm_;
  SoakReport& report_;
  std::vector<int64_t> restarts_;
  std::vector<int64_t> steps_;
  int64_t first_us_ = -1;
  int64_t last_us_ = -1;
  int64_t packets_ = 0;
  std::optional<int64_t> off_since_us_;
  uint64_t role_mismatches_ = 0;
  uint64_t clock_mismatches_ = 0;
  std::string first_clock_mismatch_;
  std::vector<Violation> violations_;
};

// What the report's texts hold on the heap (those past the short-string
// buffer, with the allocator's header), so that the soak does not count its
// own notes as growth.
int64_t TextBytes(const SoakReport& report) {
  // A string of capacity up to 15 is counted as nothing. A longer one counts its capacity, one
  // byte for the terminator and a 16-byte header: capacity 40 counts 57 bytes.
  constexpr size_t kShortString = 15;
  constexpr size_t kChunkHeader = 16;
  int64_t bytes = 0;
  const auto add = [&](const std::string& text) {
    if (text.capacity() > kShortString)
      bytes += static_cast<int64_t>(text.capacity() + 1 + kChunkHeader);
  };
  for (const auto& hour : report.hours) {
    add(hour.restarted);
    add(hour.stepped);
    add(hour.parent_at_end);
  }
  for (const auto& violation : report.violations) {
    add(violation.invariant);
    add(violation.detail);
  }
  // The violations buffer is counted by capacity, since that is what it holds on the heap. The
  // hours buffer is reserved before hour 1, so the baseline already includes it.
  bytes += static_cast<int64_t>(report.violations.capacity() * sizeof(Violation));
  return bytes;
}

// A stretch of virtual time to judge, with at most one device left out and the jump limit for that
// stretch.
struct Segment {
  int64_t from_us;
  int64_t to_us;
  size_t left_out;  // a device index, or the device count for none
  int64_t jump_limit_us;
};

// Judges the pages over `segment`: spread (with freshness) and jumps.
void JudgeSegment(const scenario::GroupRun& run, const Segment& segment, const SoakReport& report,
                  SoakHour& hour, int64_t* largest_jump_us, std::vector<Violation>& violations) {
  // An empty or reversed segment is skipped; for example, settling may end before the restart
  // does.
  if (segment.to_us <= segment.from_us) return;
  std::vector<DeviceRecord> records;
  for (size_t i = 0; i < run.device_count(); ++i) {
    // Leaving a device out shifts the indices, so `reference` indexes `records`, not the run.
    if (i != segment.left_out) records.push_back(RecordOf(run, i));
  }
  // The parent at the segment's end is followed, or the first record when there is none.
  const size_t reference = ParentAt(records, segment.to_us).value_or(0);
  const int64_t wrap_window_us = kTickUs + report.delay_us;
  GroupBounds bounds;
  bounds.delay_us = report.delay_us;
  // The count is the run's device count, even when one device is left out of the records.
  bounds.devices = run.device_count();
  bounds.spread_from_us = segment.from_us;
  bounds.spread_limit_us = report.spread_limit_us;
  bounds.wrap_window_us = wrap_window_us;
  const int64_t total_ms = std::accumulate(kScheduleMs.begin(), kScheduleMs.end(), int64_t{0});
  // Freshness is not required: a child that hears no packet on a tick (1 %
  // of them are lost), or none during a take-over, tells its page nothing,
  // and the page goes on from the position last told, as the spread judges.
  std::vector<Violation> spread_violations;
  // The spread is checked up to a wrap window past the segment, passed as the end time.
  const SpreadOutcome spread = CheckSpread(records, reference, total_ms, bounds,
                                           segment.to_us + wrap_window_us, spread_violations);
  for (auto& violation : spread_violations) {
    if (violation.invariant != "page-freshness") violations.push_back(std::move(violation));
  }
  hour.longest_silence_us = std::max(hour.longest_silence_us, spread.longest_silence_us);
  hour.max_spread_us = std::max(hour.max_spread_us, spread.max_spread_us);
  // The hour's maximum also takes in the spread near a wrap.
  hour.max_spread_us = std::max(hour.max_spread_us, spread.max_spread_near_wrap_us);
  const JumpWindow window{segment.from_us - wrap_window_us, segment.to_us, segment.jump_limit_us,
                          wrap_window_us, 0};
  const PageJumps jumps = FindPageJumps(records, records[reference].positions, total_ms, window);
  // Keeps the signed jump of largest size: −40 ms replaces +30 ms.
  if (std::llabs(jumps.largest.largest_jump_us) > std::llabs(*largest_jump_us)) {
    *largest_jump_us = jumps.largest.largest_jump_us;
  }
  if (jumps.over_limit > 0) {
    violations.push_back(
        {"page-jump", std::to_string(jumps.over_limit) + " jump(s); first: " + jumps.first.address +
                          "'s page moved by " + MillisecondsText(jumps.first.moved_us) + " at " +
                          SecondsText(jumps.first.at_us) + " (limit " +
                          MillisecondsText(jumps.first.limit_us) + ")"});
  }
}

}  // namespace

SoakReport RunSoak(const SoakSettings& settings, const SoakHourObserver& on_hour) {
  SoakReport report;
  report.settings = settings;
  // Room for every hour now, so that the report's own growth is only its texts.
  report.hours.reserve(static_cast<size_t>(settings.hours));
  sim::NetworkFaults wire;
  // Minimum and mean delay are equal, so apart from jitter the delay is fixed.
  wire.one_way_delay_min_us = settings.delay_us;
  wire.one_way_delay_mean_us = settings.delay_us;
  wire.jitter_us = settings.jitter_us;
  wire.loss_probability = settings.loss_probability;
  report.delay_us = LongestDelayUs(wire);
  // The spread limit is the longest delay plus the clock grain plus the drift a take-over can add.
  report.spread_limit_us = report.delay_us + kClockGrainUs + TakeOverDriftUs(settings.drift_ppm);
  report.restart_jump_limit_us = TakeOverJumpLimitUs(report.delay_us, settings.drift_ppm);
  const size_t n = settings.devices;

  scenario::GroupRunSettings run_settings;
  run_settings.seed = settings.seed;
  scenario::GroupRun run(SoakDevices(settings), std::move(run_settings));
  scenario::FaultTimeline timeline;
  timeline.wire.push_back({0, wire});
  run.Schedule(timeline);
  run.StartDevicesDueNow();

  // The tool watches a device that is neither the highest nor the lowest.
  const size_t watched = ByAddress(run)[n > 2 ? 1 : 0];
  report.watched = run.device(watched).address;
  MonitoringWatch watch(run, watched, settings, report.delay_us, report);
  // The monitor's callback refers to `watch`, and the monitor is reset before return, ahead of the
  // watch.
  auto monitor = std::make_unique<SoakMonitor>(
      run.lan(), kMonitorAddress, kMonitorPort,
      [&watch](const pacewire::PacketMonitoring& packet) { watch.OnPacket(packet); });
  monitor->Watch(report.watched, kSoakSyncPort, settings.monitor_resend_us);

  // Judged from the group's own one-parent bound after starting together.
  int64_t judged_to = OwnSettlingEnd(0, n, report.delay_us) + kTickUs + report.delay_us;
  const int64_t wrap_window_us = kTickUs + report.delay_us;
  MemoryProbe baseline;
  for (int64_t h = 0; h < settings.hours; ++h) {
    SoakHour hour;
    hour.hour = h + 1;
    const int64_t hour_start = h * kHourUs;
    std::vector<Violation> found;

    // The restart: parent, a child, the highest, the lowest in turn.
    const int64_t restart_at = hour_start + kRestartInHourUs;
    // Runs up to 1 ms before the restart, so that the choice below sees the roles just before it.
    run.RunUntil(restart_at - sim::kMillisecondUs);
    const std::vector<size_t> order = ByAddress(run);
    size_t restarted = 0;
    // h % 4 rotates the choice: 0 the parent, 1 a child, 2 the highest, 3 the lowest. For example,
    // hour index 5 gives a child with turn 5 / 4 = 1.
    switch (h % 4) {
      case 0:
        restarted = std::min(ParentIndex(run), n - 1);
        break;
      case 1:
        restarted = ChildFor(run, static_cast<size_t>(h / 4));
        break;
      case 2:
        restarted = order.back();
        break;
      default:
        restarted = order.front();
        break;
    }
    hour.restarted = run.device(restarted).address + " (" + RoleText(run, restarted) + ")";
    scenario::FaultTimeline restart;
    restart.restarts.push_back(
        {run.device(restarted).address, restart_at, settings.restart_down_us});
    run.Schedule(restart);
    // Lets the watch excuse the run that this restart cuts short.
    if (restarted == watched) watch.NoteRestart(restart_at);

    // The clock step: parent, child, each forward then back in turn.
    const int64_t step_at = hour_start + kStepInHourUs;
    run.RunUntil(step_at - sim::kMillisecondUs);
    // Even hours step the parent and odd hours a child. The sign flips every two hours: hours 0
    // and 1 go forward, 2 and 3 go back, 4 and 5 go forward again.
    const size_t stepped =
        h % 2 == 0 ? std::min(ParentIndex(run), n - 1) : ChildFor(run, static_cast<size_t>(h / 2));
    const int64_t delta_us = (h / 2) % 2 == 0 ? settings.clock_step_us : -settings.clock_step_us;
    hour.stepped = run.device(stepped).address + " (" + RoleText(run, stepped) + ") " +
                   (delta_us > 0 ? "+" : "-") + SecondsText(std::llabs(delta_us));
    scenario::FaultTimeline step;
    step.clock_steps.push_back({run.device(stepped).address, step_at, delta_us});
    run.Schedule(step);
    if (stepped == watched) watch.NoteStep(step_at);

    const int64_t hour_end = hour_start + kHourUs;
    run.RunUntil(hour_end);

    // The group must have one parent again by this time, counted from when the restarted device
    // comes back.
    const int64_t settled =
        OwnSettlingEnd(restart_at + settings.restart_down_us, n, report.delay_us);
    // Judging stops a wrap window short of the hour's end, and the next hour's first segment
    // starts there.
    const int64_t judge_to = hour_end - wrap_window_us;
    // The first and last segments include every device and use the spread limit for jumps. The
    // segment from the restart to settling leaves out the restarted device and uses the looser
    // restart limit, with its jumps kept apart.
    JudgeSegment(run, {judged_to, restart_at, n, report.spread_limit_us}, report, hour,
                 &hour.largest_jump_us, found);
    JudgeSegment(run, {restart_at, settled, restarted, report.restart_jump_limit_us}, report, hour,
                 &hour.largest_restart_jump_us, found);
    JudgeSegment(run, {settled, judge_to, n, report.spread_limit_us}, report, hour,
                 &hour.largest_jump_us, found);
    judged_to = judge_to;

    size_t parents = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto& roles = run.page(i)->role_events();
      // Role changes are counted in (hour_start, hour_end]. `parent_at_end` keeps the last parent
      // found.
      hour.role_changes += static_cast<size_t>(
          std::count_if(roles.begin(), roles.end(), [&](const scenario::RoleEvent& event) {
            return event.time_us > hour_start && event.time_us <= hour_end;
          }));
      if (run.page(i)->role() == DeviceRole::kParent) {
        ++parents;
        hour.parent_at_end = run.device(i).address;
      }
    }
    if (parents != 1) {
      found.push_back({"one-parent", std::to_string(parents) + " parents at the end of the hour"});
    }

    // Samples older than a second before the next judged start are dropped, so that records do not
    // grow with the hours.
    run.ForgetSamplesBefore(judged_to - sim::kSecondUs);
    hour.memory = ProbeMemory(run);
    // The report's own texts are taken out of the heap figure.
    hour.memory.heap_bytes -= TextBytes(report);
    // Hour 1 is the baseline, so its growth is 0.
    if (h == 0) baseline = hour.memory;
    hour.heap_growth_bytes = hour.memory.heap_bytes - baseline.heap_bytes;
    hour.pending_growth = static_cast<int64_t>(hour.memory.pending_actions) -
                          static_cast<int64_t>(baseline.pending_actions);
    // The allowance rises by kHeapPerRestartBytes for each hour past the first (one restart an
    // hour): for hour index 3 it is 16384 + 3 × kHeapPerRestartBytes.
    const int64_t heap_allowed = kSoakHeapSlackBytes + h * kHeapPerRestartBytes;
    if (hour.heap_growth_bytes > heap_allowed) {
      found.push_back({"memory", "the heap grew by " + std::to_string(hour.heap_growth_bytes) +
                                     " bytes since hour 1 (allowed " +
                                     std::to_string(heap_allowed) + ")"});
    }
    if (hour.pending_growth > static_cast<int64_t>(kPendingSlack)) {
      found.push_back({"memory", "the scheduler's queue grew by " +
                                     std::to_string(hour.pending_growth) +
                                     " actions since hour 1"});
    }

    hour.monitoring_packets = watch.hour_packets;
    hour.monitoring_limit_crossings = watch.hour_crossings;
    watch.hour_packets = watch.hour_crossings = 0;
    for (auto& violation : found) {
      // Each violation is prefixed with its hour number, counted from 1.
      violation.detail = "hour " + std::to_string(hour.hour) + ": " + violation.detail;
      report.violations.push_back(violation);
    }
    report.hours.push_back(hour);
    // The observer sees the hour just added and the report so far.
    if (on_hour) on_hour(report.hours.back(), report);
  }
  watch.Finish(report.violations);
  report.monitoring_requests = monitor->requests_sent();
  if (!monitor->bound()) report.violations.push_back({"monitoring", "the tool could not bind"});
  // Over more than one hour, the limit is expected to be crossed at least once.
  if (settings.hours > 1 && report.monitoring_limit_crossings == 0) {
    report.violations.push_back({"monitoring", "the monitoring packet limit was never crossed"});
  }
  report.trace_digest = run.lan().trace().digest();
  // The monitor is destroyed before returning, while `watch` is still in scope.
  monitor.reset();
  return report;
}

std::string SoakHourText(const SoakHour& hour, const SoakReport& report) {
  // snprintf truncates the text to the 640-byte buffer.
  char text[640];
  std::snprintf(
      text, sizeof text,
      "hour %lld/%lld: restart %s, clock step %s; parent %s, %zu role changes; spread max %s "
      "(limit %s); page jumps %s, around the restart %s (limit %s); heap %+lld B, queue %+lld "
      "since hour 1; monitoring %llu packets, limit crossed %llu time(s)\n",
      static_cast<long long>(hour.hour), static_cast<long long>(report.settings.hours),
      hour.restarted.c_str(), hour.stepped.c_str(), hour.parent_at_end.c_str(), hour.role_changes,
      MillisecondsText(hour.max_spread_us).c_str(),
      MillisecondsText(report.spread_limit_us).c_str(),
      MillisecondsText(hour.largest_jump_us).c_str(),
      MillisecondsText(hour.largest_restart_jump_us).c_str(),
      MillisecondsText(report.restart_jump_limit_us).c_str(),
      static_cast<long long>(hour.heap_growth_bytes), static_cast<long long>(hour.pending_growth),
      static_cast<unsigned long long>(hour.monitoring_packets),
      static_cast<unsigned long long>(hour.monitoring_limit_crossings));
  return text;
}

std::string SoakSummaryText(const SoakReport& report, double wall_seconds) {
  // Jumps are ranked by size. The heap worst starts at 0, so a heap that only shrank shows +0.
  int64_t worst_spread = 0;
  int64_t worst_jump = 0;
  int64_t worst_restart_jump = 0;
  int64_t worst_heap = 0;
  for (const auto& hour : report.hours) {
    worst_spread = std::max(worst_spread, hour.max_spread_us);
    worst_jump = std::max<int64_t>(worst_jump, std::llabs(hour.largest_jump_us));
    worst_restart_jump =
        std::max<int64_t>(worst_restart_jump, std::llabs(hour.largest_restart_jump_us));
    worst_heap = std::max(worst_heap, hour.heap_growth_bytes);
  }
  char text[900];
  std::snprintf(
      text, sizeof text,
      "pacewire-chaos --soak: %s; %lld virtual hours, %zu devices, seed %s, %.1f s wall\n"
      "  spread at most %s (limit %s); page jumps at most %s, around restarts %s (limit %s)\n"
      "  heap at most %+lld bytes since hour 1; monitoring of %s: %llu packets, limit crossed "
      "%llu time(s), runs of up to %lld packets, off at most %s after the limit\n",
      report.ok() ? "ok" : "FAILED", static_cast<long long>(report.settings.hours),
      report.settings.devices, sim::FormatSeed(report.settings.seed).c_str(), wall_seconds,
      MillisecondsText(worst_spread).c_str(), MillisecondsText(report.spread_limit_us).c_str(),
      MillisecondsText(worst_jump).c_str(), MillisecondsText(worst_restart_jump).c_str(),
      MillisecondsText(report.restart_jump_limit_us).c_str(), static_cast<long long>(worst_heap),
      report.watched.c_str(), static_cast<unsigned long long>(report.monitoring_packets),
      static_cast<unsigned long long>(report.monitoring_limit_crossings),
      static_cast<long long>(report.longest_monitoring_run_packets),
      SecondsText(report.longest_off_after_limit_us).c_str());
  std::string out = text;
  // One indented line per violation follows the three summary lines.
  for (const auto& violation : report.violations) {
    out += "  " + violation.invariant + ": " + violation.detail + "\n";
  }
  return out;
}

// The worst spread is recomputed from the hours. Every hour appears in "hours", and every
// violation in "violations".
nlohmann::json SoakJson(const SoakReport& report) {
  const SoakSettings& s = report.settings;
  nlohmann::json hours = nlohmann::json::array();
  int64_t worst_spread = 0;
  for (const auto& hour : report.hours) {
    worst_spread = std::max(worst_spread, hour.max_spread_us);
    hours.push_back({{"hour", hour.hour},
                     {"restarted", hour.restarted},
                     {"clock_step", hour.stepped},
                     {"parent_at_end", hour.parent_at_end},
                     {"role_changes", hour.role_changes},
                     {"max_spread_us", hour.max_spread_us},
                     {"largest_jump_us", hour.largest_jump_us},
                     {"largest_restart_jump_us", hour.largest_restart_jump_us},
                     {"longest_silence_us", hour.longest_silence_us},
                     {"heap_bytes", hour.memory.heap_bytes},
                     {"heap_growth_bytes", hour.heap_growth_bytes},
                     {"pending_actions", hour.memory.pending_actions},
                     {"monitoring_packets", hour.monitoring_packets},
                     {"monitoring_limit_crossings", hour.monitoring_limit_crossings}});
  }
  nlohmann::json violations = nlohmann::json::array();
  for (const auto& violation : report.violations) {
    violations.push_back({{"invariant", violation.invariant}, {"detail", violation.detail}});
  }
  return {{"ok", report.ok()},
          {"seed", sim::FormatSeed(s.seed)},
          {"virtual_hours", s.hours},
          {"devices", s.devices},
          {"drift_ppm", s.drift_ppm},
          {"loss_probability", s.loss_probability},
          {"longest_delay_us", report.delay_us},
          {"spread_limit_us", report.spread_limit_us},
          {"restart_jump_limit_us", report.restart_jump_limit_us},
          {"worst_spread_us", worst_spread},
          {"watched_device", report.watched},
          {"monitoring_packets", report.monitoring_packets},
          {"monitoring_requests", report.monitoring_requests},
          {"monitoring_limit_crossings", report.monitoring_limit_crossings},
          {"longest_monitoring_run_packets", report.longest_monitoring_run_packets},
          {"longest_monitoring_off_after_limit_us", report.longest_off_after_limit_us},
          {"trace_digest", report.trace_digest},
          {"hours", hours},
          {"violations", violations}};
}

}  // namespace chaos
