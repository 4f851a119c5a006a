/*
 * Draws a whole chaos plan from one seed: the device and group counts, each group's sync ID and
 * page schedule, each device's address, group, start, clock offset and drift, then the fault
 * phase's wire windows, partitions, restarts, clock steps and refusals, and the quiet wire. Every
 * random choice goes through the single Draw made in MakePlan, in program order, so the sequence
 * of draws defines the plan. Adding, removing or reordering a draw, or a conditional draw taking
 * another branch, shifts every later value for the same seed. DescribePlan turns a finished plan
 * into text, and LongestDelayUs and LastAddressNumber work on plan values.
 */
#include "tools/chaos/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "platform/pp_errors.h"
#include "platform/sim/lan.h"
#include "tools/chaos/duration_text.h"
#include "tools/chaos/plan_draw.h"

namespace chaos {
namespace {

// The plan draws from a generator of its own, so that it never shares draws
// with the LAN's generator (seeded with the same number).
constexpr uint64_t kPlanSalt = 0xC4A05C4A05C4A05Dull;

// Every draw of the plan.
class Draw : public PlanDraw {
 public:
  explicit Draw(uint64_t seed) : PlanDraw(seed, kPlanSalt) {}
};

// The page count is drawn first and each page length after it, between 500 and 15000 ms, so a
// longer schedule consumes more draws.
std::vector<int64_t> DrawSchedule(Draw& draw) {
  std::vector<int64_t> schedule(static_cast<size_t>(draw.Int(1, 4)));
  for (auto& page : schedule) page = draw.Int(500, 15000);
  return schedule;
}

// The mean delay is set to the minimum, so the delay has no tail and LongestDelayUs bounds it.
// Each of jitter, loss, duplicates and reordering is zero with a fixed chance (20%, 20%, 40%,
// 40%). Otherwise the amount is drawn, so a zero consumes one draw fewer. The reorder delay is
// drawn even when reordering is off; LongestDelayUs then ignores it.
sim::NetworkFaults DrawFaultWire(Draw& draw) {
  sim::NetworkFaults faults;
  faults.one_way_delay_min_us = draw.Int(0, 20 * sim::kMillisecondUs);
  faults.one_way_delay_mean_us = faults.one_way_delay_min_us;
  faults.jitter_us = draw.Chance(0.2) ? 0 : draw.Int(0, 100 * sim::kMillisecondUs);
  faults.loss_probability = draw.Chance(0.2) ? 0 : draw.Real(0, 0.5);
  faults.duplicate_probability = draw.Chance(0.4) ? 0 : draw.Real(0, 0.3);
  faults.reorder_probability = draw.Chance(0.4) ? 0 : draw.Real(0, 0.3);
  faults.reorder_delay_us = draw.Int(0, 200 * sim::kMillisecondUs);
  return faults;
}

// What is left of a LAN once the faults are over: a short delay, a little
// jitter and, in half the runs, some duplicates and some reordering.
sim::NetworkFaults DrawQuietWire(Draw& draw) {
  sim::NetworkFaults faults;
  // A delay of 50 µs to 5 ms and jitter of up to 3 ms, well under the fault wire's ceilings of 20
  // ms delay and 100 ms jitter.
  faults.one_way_delay_min_us = draw.Int(50, 5 * sim::kMillisecondUs);
  faults.one_way_delay_mean_us = faults.one_way_delay_min_us;
  faults.jitter_us = draw.Int(0, 3 * sim::kMillisecondUs);
  if (draw.Chance(0.5)) {
    faults.duplicate_probability = draw.Real(0, 0.1);
    faults.reorder_probability = draw.Real(0, 0.1);
    faults.reorder_delay_us = draw.Int(0, 2 * sim::kMillisecondUs);
  } else {
    faults.reorder_delay_us = 0;
  }
  return faults;
}

// The indices from 0 to count-1 that are not in `side`, in ascending order.
std::vector<size_t> Complement(size_t count, const std::vector<size_t>& side) {
  std::vector<size_t> rest;
  for (size_t device = 0; device < count; ++device) {
    if (std::find(side.begin(), side.end(), device) == side.end()) rest.push_back(device);
  }
  return rest;
}

// Needs at least two devices: the side size is drawn between 1 and count-1, so side A is never
// empty and never holds every device.
scenario::PartitionFault DrawPartition(Draw& draw, const std::vector<DevicePlan>& devices,
                                       int64_t fault_phase_us) {
  // A proper, non-empty side: one device alone, or a random share of them.
  const size_t count = devices.size();
  const size_t side_size = static_cast<size_t>(draw.Int(1, static_cast<int64_t>(count) - 1));
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  // A Fisher–Yates shuffle: each position from the last down is swapped with a drawn index at or
  // below it. The first side_size entries of the shuffled order then form side A.
  for (size_t i = count - 1; i > 0; --i) std::swap(order[i], order[draw.Index(i + 1)]);
  std::vector<size_t> side_a(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(side_size));
  std::sort(side_a.begin(), side_a.end());
  std::vector<size_t> side_b = Complement(count, side_a);
  // Now and then only part of the rest is cut off from the first side.
  if (side_b.size() > 1 && draw.Chance(0.3)) {
    side_b.resize(static_cast<size_t>(draw.Int(1, static_cast<int64_t>(side_b.size()) - 1)));
  }
  scenario::PartitionFault partition;
  for (const size_t device : side_a) partition.side_a.push_back(devices[device].address);
  for (const size_t device : side_b) partition.side_b.push_back(devices[device].address);
  // Starts at least one second before the fault phase ends and heals at least 500 ms after
  // starting, by the end of the fault phase. For a 10 s phase, from_us falls in 0–9 s and heal_us
  // between from_us + 0.5 s and 10 s.
  partition.from_us = draw.TimeUs(0, fault_phase_us - sim::kSecondUs);
  partition.heal_us = draw.TimeUs(partition.from_us + 500 * sim::kMillisecondUs, fault_phase_us);
  return partition;
}

// Two restarts of one address clash when their down intervals, each extended by 1 ms at the end,
// meet. A restart at 2 s down 1 s occupies up to 3.001 s, so a second restart at 3 s clashes and
// one at 3.002 s does not.
bool Overlaps(const std::vector<scenario::RestartFault>& restarts,
              const scenario::RestartFault& candidate) {
  return std::any_of(restarts.begin(), restarts.end(), [&](const scenario::RestartFault& other) {
    return other.address == candidate.address &&
           candidate.at_us <= other.at_us + other.down_us + sim::kMillisecondUs &&
           other.at_us <= candidate.at_us + candidate.down_us + sim::kMillisecondUs;
  });
}

// The exponent is drawn evenly from 0 to log10(600000), and its power of ten in milliseconds is
// taken. Exponent 3 gives 1000 ms, exponent 0 gives 1 ms and the top gives ten minutes. The sign
// is then drawn evenly.
int64_t DrawClockStep(Draw& draw) {
  // From a millisecond to ten minutes, evenly over the orders of magnitude.
  const double magnitude_ms = std::pow(10.0, draw.Real(0, std::log10(600000.0)));
  const auto step_us = static_cast<int64_t>(magnitude_ms * sim::kMillisecondUs);
  return draw.Chance(0.5) ? step_us : -step_us;
}

// Each operation gets a code drawn from a list that fits it. Socket and resolver creation return
// their code without drawing, so those refusals consume one draw fewer. The final return covers
// any value outside the listed cases.
int32_t DrawRefusalCode(Draw& draw, scenario::PlatformOperation operation) {
  using Operation = scenario::PlatformOperation;
  switch (operation) {
    case Operation::kCreateSocket:
    case Operation::kCreateResolver:
      return PP_ERROR_FAILED;  // the object is simply not made
    case Operation::kBind:
      return draw.Pick<int32_t>(
          {PP_ERROR_ADDRESS_IN_USE, PP_ERROR_NOACCESS, PP_ERROR_FAILED, PP_ERROR_ADDRESS_INVALID});
    case Operation::kResolve:
      return draw.Pick<int32_t>({PP_ERROR_NAME_NOT_RESOLVED, PP_ERROR_FAILED});
    case Operation::kSendImmediate:
      return draw.Pick<int32_t>({PP_ERROR_FAILED, PP_ERROR_NOMEMORY, PP_ERROR_INPROGRESS});
    case Operation::kSendCompletion:
      return draw.Pick<int32_t>({PP_ERROR_ADDRESS_UNREACHABLE, PP_ERROR_FAILED, PP_ERROR_NOACCESS,
                                 PP_ERROR_MESSAGE_TOO_BIG, PP_ERROR_BADARGUMENT,
                                 PP_ERROR_BADRESOURCE});
    case Operation::kReceive:
      return draw.Pick<int32_t>({PP_ERROR_FAILED, PP_ERROR_ABORTED, PP_ERROR_NOMEMORY});
  }
  return PP_ERROR_FAILED;
}

// Joins the addresses with single spaces; an empty list gives an empty string.
std::string AddressList(const std::vector<std::string>& addresses) {
  std::string text;
  for (const auto& address : addresses) {
    if (!text.empty()) text += " ";
    text += address;
  }
  return text;
}

// Only the minimum delay is printed as the delay, since plans keep the mean equal to it. The text
// is cut to the 160-byte buffer if it would be longer.
std::string WireText(const sim::NetworkFaults& faults) {
  char text[160];
  std::snprintf(text, sizeof text,
                "delay %.1f ms + jitter %.1f ms, loss %.0f%%, duplicates %.0f%%, reorder %.0f%% "
                "by %.1f ms",
                faults.one_way_delay_min_us / 1000.0, faults.jitter_us / 1000.0,
                faults.loss_probability * 100, faults.duplicate_probability * 100,
                faults.reorder_probability * 100, faults.reorder_delay_us / 1000.0);
  return text;
}

}  // namespace

// Returns the indices of the group's devices in ascending order, or an empty vector when no device
// belongs to the group.
std::vector<size_t> ChaosPlan::DevicesOfGroup(size_t group) const {
  std::vector<size_t> members;
  for (size_t device = 0; device < devices.size(); ++device) {
    if (devices[device].group == group) members.push_back(device);
  }
  return members;
}

// An upper bound: the larger of the minimum and the mean, plus the full jitter, plus the reorder
// delay only when reordering can happen. For example, 5 ms with 3 ms jitter and a 2 ms reorder
// delay at 5% gives 10 ms, or 8 ms when the reorder probability is 0.
int64_t LongestDelayUs(const sim::NetworkFaults& faults) {
  return std::max(faults.one_way_delay_min_us, faults.one_way_delay_mean_us) + faults.jitter_us +
         (faults.reorder_probability > 0 ? faults.reorder_delay_us : 0);
}

// Takes the digits after the last dot. An address with no dot gives 0, as does text that atoi
// cannot read as a number.
int LastAddressNumber(const std::string& address) {
  const size_t dot = address.rfind('.');
  return dot == std::string::npos ? 0 : std::atoi(address.c_str() + dot + 1);
}

ChaosPlan MakePlan(uint64_t seed, const PlanSettings& settings) {
  Draw draw(seed);
  ChaosPlan plan;
  plan.seed = seed;

  // The group count is capped by the device count, so each group can be given a device of its own
  // below.
  const size_t device_count = static_cast<size_t>(draw.Int(
      static_cast<int64_t>(settings.min_devices), static_cast<int64_t>(settings.max_devices)));
  const size_t group_count = static_cast<size_t>(
      draw.Int(1, static_cast<int64_t>(std::min(settings.max_groups, device_count))));
  std::set<int32_t> sync_ids;
  for (size_t group = 0; group < group_count; ++group) {
    GroupPlan drawn;
    // Draws again until the set accepts a sync ID not yet used, so groups never share one.
    do {
      drawn.sync_id = static_cast<int32_t>(draw.Int(0, 999));
    } while (!sync_ids.insert(drawn.sync_id).second);
    drawn.schedule_ms = DrawSchedule(draw);
    plan.groups.push_back(std::move(drawn));
  }

  // Half the runs start every device at once, so that they all time out
  // together; the others spread the starts over three seconds.
  const bool together = draw.Chance(0.5);
  const double drift_limit_ppm = static_cast<double>(draw.Int(0, 300));
  std::set<int> last_numbers;
  for (size_t index = 0; index < device_count; ++index) {
    DevicePlan device;
    int last = 0;
    // Draws again until the last number is new. Only 254 numbers exist, so at most 254 devices can
    // be given addresses.
    do {
      last = static_cast<int>(draw.Int(1, 254));
    } while (!last_numbers.insert(last).second);
    device.address = "10.0.0." + std::to_string(last);
    // Every group gets at least one device.
    device.group = index < group_count ? index : draw.Index(group_count);
    device.start_us = together ? 0 : draw.TimeUs(0, 3 * sim::kSecondUs);
    device.clock_offset_us = draw.Int(-10 * sim::kSecondUs, 10 * sim::kSecondUs);
    // The drift limit is drawn once per plan, so every device's drift lies within the same bound
    // of 0 to 300 ppm.
    device.drift_ppm = draw.Real(-drift_limit_ppm, drift_limit_ppm);
    plan.devices.push_back(std::move(device));
  }

  plan.fault_phase_us = draw.TimeUs(settings.min_fault_phase_us, settings.max_fault_phase_us);
  plan.quiet_phase_us = settings.quiet_phase_us;
  // The first window always starts at 0, and each later one follows after a drawn 1–8 s gap, until
  // the start passes the fault phase. With a 10 s phase and gaps of 4 s and 5 s, windows start at
  // 0, 4 and 9 s. The gap is drawn after the window's faults.
  for (int64_t from = 0; from < plan.fault_phase_us;
       from += draw.TimeUs(sim::kSecondUs, 8 * sim::kSecondUs)) {
    plan.faults.wire.push_back({from, DrawFaultWire(draw)});
  }
  plan.quiet_wire = DrawQuietWire(draw);

  scenario::FaultTimeline& faults = plan.faults;
  for (int64_t count = draw.Int(0, 3); count > 0; --count) {
    faults.partitions.push_back(DrawPartition(draw, plan.devices, plan.fault_phase_us));
  }
  // Each restart's device and down time are drawn before the fit check. When the device cannot go
  // down after its start + 1 ms and be back before the fault phase ends, the attempt is dropped; a
  // clash with an earlier restart is dropped too. So fewer restarts than drawn can result, while
  // the draws are still consumed.
  for (int64_t count = draw.Int(0, 3); count > 0; --count) {
    const DevicePlan& device = plan.devices[draw.Index(device_count)];
    scenario::RestartFault restart;
    restart.address = device.address;
    restart.down_us = draw.TimeUs(0, 3 * sim::kSecondUs);
    const int64_t earliest = device.start_us + sim::kMillisecondUs;
    const int64_t latest = plan.fault_phase_us - restart.down_us;
    if (latest <= earliest) continue;
    restart.at_us = draw.TimeUs(earliest, latest);
    if (!Overlaps(faults.restarts, restart)) faults.restarts.push_back(restart);
  }
  for (int64_t count = draw.Int(0, 3); count > 0; --count) {
    scenario::ClockStepFault step;
    step.address = plan.devices[draw.Index(device_count)].address;
    // The step time ignores the device's start, so a step can fall before the device has started.
    step.at_us = draw.TimeUs(0, plan.fault_phase_us);
    step.delta_us = DrawClockStep(draw);
    faults.clock_steps.push_back(step);
  }
  for (int64_t count = draw.Int(0, 6); count > 0; --count) {
    scenario::RefusalFault refusal;
    refusal.address = plan.devices[draw.Index(device_count)].address;
    refusal.at_us = draw.TimeUs(0, plan.fault_phase_us - sim::kMillisecondUs);
    refusal.operation = static_cast<scenario::PlatformOperation>(draw.Int(0, 6));
    // Half the refusals fail at once; the others let 1–3 calls pass first, then refuse 1–10 times
    // with a code that fits the operation.
    refusal.successes = draw.Chance(0.5) ? 0 : static_cast<int>(draw.Int(1, 3));
    refusal.count = static_cast<int>(draw.Int(1, 10));
    refusal.code = DrawRefusalCode(draw, refusal.operation);
    faults.refusals.push_back(refusal);
  }
  return plan;
}

std::string DescribePlan(const ChaosPlan& plan) {
  std::string text;
  const auto line = [&](const std::string& content) { text += content + "\n"; };
  // A header line first, then one line for each group, each device, each wire window, the quiet
  // wire, and each partition, restart, clock step and refusal, in that order.
  line("seed " + sim::FormatSeed(plan.seed) + ": " + std::to_string(plan.devices.size()) +
       " devices in " + std::to_string(plan.groups.size()) + " group(s); faults until " +
       SecondsText(plan.fault_phase_us) + ", quiet until " + SecondsText(plan.end_us()));
  for (size_t group = 0; group < plan.groups.size(); ++group) {
    std::string schedule;
    for (const int64_t page : plan.groups[group].schedule_ms) {
      if (!schedule.empty()) schedule += ',';
      schedule += std::to_string(page);
    }
    std::vector<std::string> members;
    for (const size_t device : plan.DevicesOfGroup(group)) {
      members.push_back(plan.devices[device].address);
    }
    line("  group " + std::to_string(group) + " (sync ID " +
         std::to_string(plan.groups[group].sync_id) + ", pages " + schedule +
         " ms): " + AddressList(members));
  }
  for (const auto& device : plan.devices) {
    char clock[96];
    // Offset and drift carry explicit signs, so an offset of -2500000 µs prints as -2.500 s.
    std::snprintf(clock, sizeof clock, " starts %s, clock %+.3f s, drift %+.1f ppm",
                  SecondsText(device.start_us).c_str(),
                  static_cast<double>(device.clock_offset_us) / sim::kSecondUs, device.drift_ppm);
    line("  " + device.address + clock);
  }
  const scenario::FaultTimeline& faults = plan.faults;
  for (const auto& window : faults.wire) {
    line("  wire from " + SecondsText(window.from_us) + ": " + WireText(window.faults));
  }
  line("  quiet wire: " + WireText(plan.quiet_wire));
  for (const auto& partition : faults.partitions) {
    line("  partition " + SecondsText(partition.from_us) + " to " + SecondsText(partition.heal_us) +
         ": {" + AddressList(partition.side_a) + "} | {" + AddressList(partition.side_b) + "}");
  }
  for (const auto& restart : faults.restarts) {
    line("  restart " + restart.address + " at " + SecondsText(restart.at_us) + ", down " +
         SecondsText(restart.down_us));
  }
  for (const auto& step : faults.clock_steps) {
    char delta[32];
    std::snprintf(delta, sizeof delta, "%+.3f s",
                  static_cast<double>(step.delta_us) / sim::kSecondUs);
    line("  clock step " + step.address + " at " + SecondsText(step.at_us) + ": " + delta);
  }
  for (const auto& refusal : faults.refusals) {
    line("  refuse " + std::string(scenario::PlatformOperationName(refusal.operation)) + " on " +
         refusal.address + " from " + SecondsText(refusal.at_us) + ": " +
         std::to_string(refusal.count) + "x " + pp::ResultName(refusal.code) + " after " +
         std::to_string(refusal.successes) + " passing");
  }
  return text;
}

}  // namespace chaos
