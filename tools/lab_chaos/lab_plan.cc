#include "tools/lab_chaos/lab_plan.h"

#include <algorithm>
#include <cstdio>

#include "platform/sim/time_units.h"
#include "tools/chaos/duration_text.h"
#include "tools/chaos/plan_draw.h"

namespace lab_chaos {
namespace {

// The lab's own faults draw from a generator of their own, so that the base
// plan stays the one the simulated campaign draws for the same seed.
constexpr uint64_t kLabSalt = 0x1AB0C4A051AB0C4Dull;

using Draw = chaos::PlanDraw;

// Whole seconds: the offset file of the clock library takes seconds.
int64_t DrawWallOffsetMs(Draw& draw) {
  switch (draw.Int(0, 3)) {
    case 0:
      return 0;
    case 1:
      return -draw.Int(1, 3600) * 1000;  // behind, up to an hour
    case 2:
      return draw.Int(11, 3600) * 1000;  // ahead, by more than the stamps' plausible age
    default:
      return draw.Int(86400, 400LL * 86400) * 1000;  // a wrong day, up to a year ahead
  }
}

}  // namespace

bool IsPlausibleWallOffset(int64_t offset_ms) {
  return offset_ms <= 0 || offset_ms > 10000;
}

LabPlan MakeLabPlan(uint64_t seed, const LabPlanSettings& settings) {
  chaos::PlanSettings base_settings;
  base_settings.max_devices = settings.max_devices;
  const int64_t longest_faults_ms =
      std::max<int64_t>(settings.run_ms - settings.min_quiet_ms, 5000);
  base_settings.max_fault_phase_us = longest_faults_ms * sim::kMillisecondUs;
  base_settings.min_fault_phase_us =
      std::min<int64_t>(10000, longest_faults_ms) * sim::kMillisecondUs;
  LabPlan plan;
  plan.base = chaos::MakePlan(seed, base_settings);
  plan.base.quiet_phase_us =
      std::max<int64_t>(settings.run_ms * sim::kMillisecondUs - plan.base.fault_phase_us,
                        settings.min_quiet_ms * sim::kMillisecondUs);
  // Refused platform operations need the simulated platform; clock steps are
  // drawn below, within the offsets a real device can have.
  plan.base.faults.refusals.clear();
  plan.base.faults.clock_steps.clear();

  Draw draw(seed, kLabSalt);
  const size_t devices = plan.base.devices.size();
  const int64_t faults_ms = plan.base.fault_phase_us / 1000;
  auto time_in_faults = [&](int64_t longest_ms) {
    const int64_t latest = std::max<int64_t>(faults_ms - longest_ms, 0);
    return draw.Int(0, latest);
  };
  // A stretch of shortest_ms to longest_ms that ends within the fault phase:
  // its length is drawn first, then its start.
  struct Stretch {
    int64_t at_ms = 0;
    int64_t for_ms = 0;
  };
  auto stretch_in_faults = [&](int64_t shortest_ms, int64_t longest_ms) {
    const int64_t for_ms = draw.Int(shortest_ms, longest_ms);
    return Stretch{time_in_faults(for_ms), for_ms};
  };

  for (size_t device = 0; device < devices; ++device) {
    plan.wall_clocks.push_back({device, 0, DrawWallOffsetMs(draw)});
  }
  for (int64_t count = draw.Int(0, 2); count > 0; --count) {
    WallClockFault step;
    step.device = draw.Index(devices);
    step.at_ms = time_in_faults(0);
    step.offset_ms = DrawWallOffsetMs(draw);
    plan.wall_clocks.push_back(step);
  }
  std::stable_sort(plan.wall_clocks.begin(), plan.wall_clocks.end(),
                   [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
  for (int64_t count = draw.Int(0, 2); count > 0; --count) {
    const size_t device = draw.Index(devices);
    const Stretch frozen = stretch_in_faults(500, 5000);
    plan.freezes.push_back({device, frozen.at_ms, frozen.for_ms});
  }
  for (int64_t count = draw.Int(0, 2); count > 0; --count) {
    const size_t device = draw.Index(devices);
    const Stretch deaf = stretch_in_faults(1000, 6000);
    plan.deaf_pages.push_back({device, deaf.at_ms, deaf.for_ms});
  }
  for (int64_t count = draw.Int(0, 2); count > 0; --count) {
    const Stretch flood = stretch_in_faults(300, 3000);
    plan.floods.push_back({flood.at_ms, flood.for_ms, static_cast<uint64_t>(draw.Int(200, 20000))});
  }
  for (int64_t count = draw.Int(0, 3); count > 0; --count) {
    BadLinesFault bad;
    bad.device = draw.Index(devices);
    bad.at_ms = time_in_faults(0);
    bad.count = static_cast<size_t>(draw.Int(1, 40));
    plan.bad_lines.push_back(bad);
  }
  for (int64_t count = draw.Int(0, 1); count > 0; --count) {
    RateLimitFault limit;
    limit.device = draw.Index(devices);
    limit.at_ms = time_in_faults(1000);
    limit.until_ms = draw.Int(limit.at_ms + 500, faults_ms);
    limit.kbit_per_second = draw.Int(8, 256);
    plan.rate_limits.push_back(limit);
  }
  plan.freeze_cuebell = draw.Chance(0.5);
  plan.cuebell_freeze_at_ms = time_in_faults(3000);
  return plan;
}

std::string DescribeLabPlan(const LabPlan& plan) {
  std::string text = chaos::DescribePlan(plan.base);
  auto line = [&](const std::string& part) { text += part + "\n"; };
  auto address = [&](size_t device) { return plan.base.devices[device].address; };
  // The TAP switch carries out the wire windows whole, the nftables wire only
  // their loss; the devices' simulated clock offsets and drift give way to the
  // wall clocks below.
  line(
      "on real kernels: the wire above (on the nftables wire only its loss), a clean wire in "
      "the quiet phase; no simulated clock offsets, drift or refusals; the lab's own faults:");
  for (const auto& clock : plan.wall_clocks) {
    line("  wall clock of " + address(clock.device) + " at " +
         chaos::SecondsText(clock.at_ms * 1000) + ": " + std::to_string(clock.offset_ms) +
         " ms off");
  }
  for (const auto& freeze : plan.freezes) {
    line("  freeze " + address(freeze.device) + " at " + chaos::SecondsText(freeze.at_ms * 1000) +
         " for " + chaos::SecondsText(freeze.for_ms * 1000));
  }
  for (const auto& deaf : plan.deaf_pages) {
    line("  page of " + address(deaf.device) + " stops reading at " +
         chaos::SecondsText(deaf.at_ms * 1000) + " for " + chaos::SecondsText(deaf.for_ms * 1000));
  }
  for (const auto& flood : plan.floods) {
    line("  flood at " + chaos::SecondsText(flood.at_ms * 1000) + " for " +
         chaos::SecondsText(flood.for_ms * 1000) + ", " + std::to_string(flood.per_second) +
         " datagrams/s");
  }
  for (const auto& bad : plan.bad_lines) {
    line("  " + std::to_string(bad.count) + " bad page lines to " + address(bad.device) + " at " +
         chaos::SecondsText(bad.at_ms * 1000));
  }
  for (const auto& limit : plan.rate_limits) {
    line("  link of " + address(limit.device) + " limited to " +
         std::to_string(limit.kbit_per_second) + " kbit/s from " +
         chaos::SecondsText(limit.at_ms * 1000) + " to " +
         chaos::SecondsText(limit.until_ms * 1000));
  }
  if (!plan.wall_clocks.empty())
    line("  every wall clock set right at the start of the quiet phase");
  if (plan.freeze_cuebell)
    line("  freeze the receiving Cuebell at " +
         chaos::SecondsText(plan.cuebell_freeze_at_ms * 1000) + " for 2.0 s");
  line("  Cuebell events in the quiet phase, one each " + std::to_string(plan.event_spacing_ms) +
       " ms");
  return text;
}

}  // namespace lab_chaos
