#include "tools/chaos/fault_jumps.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "tools/chaos/bounds.h"
#include "tools/chaos/duration_text.h"

namespace chaos {
namespace {

using scenario::DeviceRole;

// How long a group must have had one parent before a fault to be judged, and
// how long after a partition heals its sides may still be joining up.
constexpr int64_t kSettledUs = 2 * sim::kSecondUs;
constexpr int64_t kHealingUs = 2 * sim::kSecondUs;
constexpr int64_t kStepWindowUs = sim::kSecondUs;

struct FaultWindow {
  std::string what;       // "restart of 10.0.0.3 at 12.300 s"
  std::string restarted;  // the restarted device's address, empty for a clock step
  int64_t from_us = 0;
  int64_t to_us = 0;
  int64_t delay_us = 0;  // D around the window
};

// The longest one-way delay of the wires in force at any time in [from_us, to_us].
int64_t LongestDelayDuring(const ChaosPlan& plan, int64_t from_us, int64_t to_us) {
  int64_t longest = 0;
  const auto& wire = plan.faults.wire;
  for (size_t i = 0; i < wire.size(); ++i) {
    const int64_t ends_us = i + 1 < wire.size() ? wire[i + 1].from_us : plan.quiet_from_us();
    if (wire[i].from_us <= to_us && ends_us >= from_us) {
      longest = std::max(longest, LongestDelayUs(wire[i].faults));
    }
  }
  if (to_us >= plan.quiet_from_us()) longest = std::max(longest, LongestDelayUs(plan.quiet_wire));
  return longest;
}

std::vector<FaultWindow> FaultWindows(const ChaosPlan& plan, size_t devices) {
  std::vector<FaultWindow> windows;
  const auto add = [&](std::string what, std::string restarted, int64_t at_us, int64_t until_us) {
    FaultWindow window{std::move(what), std::move(restarted), at_us, until_us, 0};
    // D around the window, then the window's end with it, then D once more.
    for (int pass = 0; pass < 2; ++pass) {
      window.delay_us = LongestDelayDuring(plan, at_us - kSettledUs, window.to_us);
      window.from_us = at_us - kTickUs - window.delay_us;
      if (!window.restarted.empty()) {
        window.to_us = OwnSettlingEnd(until_us, devices, window.delay_us);
      }
    }
    windows.push_back(std::move(window));
  };
  for (const auto& restart : plan.faults.restarts) {
    add("restart of " + restart.address + " at " + SecondsText(restart.at_us), restart.address,
        restart.at_us, restart.at_us + restart.down_us);
  }
  for (const auto& step : plan.faults.clock_steps) {
    char delta[32];
    std::snprintf(delta, sizeof delta, "%+.3f s",
                  static_cast<double>(step.delta_us) / sim::kSecondUs);
    add("clock step " + std::string(delta) + " of " + step.address + " at " +
            SecondsText(step.at_us),
        "", step.at_us, step.at_us + kStepWindowUs);
  }
  return windows;
}

bool Overlaps(int64_t a_from, int64_t a_to, int64_t b_from, int64_t b_to) {
  return a_from <= b_to && b_from <= a_to;
}

// A refused operation that can keep a sync sender from sending, and until when
// it may: every refused attempt may wait for the next 31-tick re-check, and
// the silence it leaves lasts a search period more.
int64_t RefusedUntil(const scenario::RefusalFault& refusal) {
  const int64_t attempts = refusal.successes + refusal.count + 1;
  return refusal.at_us + (attempts * kRecheckTicks + kSearchTicks) * kTickUs;
}

std::optional<int64_t> SilencingUntil(const scenario::RefusalFault& refusal) {
  if (refusal.operation == scenario::PlatformOperation::kReceive) return std::nullopt;
  return RefusedUntil(refusal);
}

// Whether the device at `address` may be deaf during [from_us, to_us]: a burst
// of refusals on it (a refused receive closes its receiver, and every other
// refused step can keep a socket from being made) leaves it on its own clock,
// cut off like a partitioned device, and its page moves when it hears the
// group again.
bool MayBeDeaf(const ChaosPlan& plan, const std::string& address, int64_t from_us, int64_t to_us) {
  return std::any_of(plan.faults.refusals.begin(), plan.faults.refusals.end(),
                     [&](const scenario::RefusalFault& refusal) {
                       return refusal.address == address &&
                              Overlaps(refusal.at_us, RefusedUntil(refusal), from_us, to_us);
                     });
}

// The longest a page went without being told a position within [from_us, to_us].
int64_t LongestSilence(const std::vector<scenario::PositionSample>& samples, int64_t from_us,
                       int64_t to_us) {
  int64_t told_us = from_us;
  int64_t longest_us = 0;
  for (const auto& sample : samples) {
    if (sample.time_us <= from_us || !sample.position_ms) continue;
    if (sample.time_us > to_us) break;
    longest_us = std::max(longest_us, sample.time_us - told_us);
    told_us = sample.time_us;
  }
  return std::max(longest_us, to_us - told_us);
}

// Whether `roles` make the device a parent at any time in [from_us, to_us].
bool ParentDuring(const std::vector<scenario::RoleEvent>& roles, int64_t from_us, int64_t to_us) {
  if (RoleAt(roles, from_us) == DeviceRole::kParent) return true;
  return std::any_of(roles.begin(), roles.end(), [&](const scenario::RoleEvent& event) {
    return event.role == DeviceRole::kParent && event.time_us > from_us && event.time_us <= to_us;
  });
}

// Whether `partition` cuts the whole LAN in two (no device hears both sides).
bool CutsInTwo(const ChaosPlan& plan, const scenario::PartitionFault& partition) {
  return partition.side_a.size() + partition.side_b.size() == plan.devices.size();
}

// Whether a device of `members` (re)starts so that it may still be listening
// for a parent, with no clock but its own fresh one, within [from_us, to_us].
bool FreshListenerDuring(const ChaosPlan& plan, const std::vector<size_t>& members, int64_t from_us,
                         int64_t to_us, int64_t delay_us) {
  for (const size_t member : members) {
    const DevicePlan& device = plan.devices[member];
    if (Overlaps(device.start_us, OwnSettlingEnd(device.start_us, members.size(), delay_us),
                 from_us, to_us)) {
      return true;
    }
    for (const auto& restart : plan.faults.restarts) {
      const int64_t back_us = restart.at_us + restart.down_us;
      if (restart.address == device.address &&
          Overlaps(back_us, OwnSettlingEnd(back_us, members.size(), delay_us), from_us, to_us)) {
        return true;
      }
    }
  }
  return false;
}

// Whether, within `window`, a parent of the group goes down while another
// device opens its receiver after a (re)start too late to hear that parent and
// too early to hear the first packet of the device that takes over (within a
// tick and D of the going, and D more for the new parent's packet): it hears
// no parent for a search period either, claims the role with its own clock
// as the others take over, and the higher address keeps it.
bool FreshReceiverAtParentLoss(const ChaosPlan& plan, const std::vector<size_t>& members,
                               const std::vector<DeviceRecord>& records,
                               const FaultWindow& window) {
  const auto opens_at = [&](int64_t started_us, int64_t gone_us) {
    const int64_t opens_us = started_us + kRecheckTicks * kTickUs;
    return opens_us >= gone_us - kTickUs - window.delay_us &&
           opens_us <= gone_us + kTickUs + 2 * window.delay_us;
  };
  for (const auto& going : plan.faults.restarts) {
    if (going.at_us < window.from_us || going.at_us > window.to_us) continue;
    const auto record = std::find_if(records.begin(), records.end(), [&](const DeviceRecord& r) {
      return r.address == going.address;
    });
    if (record == records.end() || RoleAt(record->roles, going.at_us - 1) != DeviceRole::kParent) {
      continue;
    }
    for (const size_t member : members) {
      const DevicePlan& device = plan.devices[member];
      if (device.address == going.address) continue;
      if (opens_at(device.start_us, going.at_us)) return true;
      for (const auto& restart : plan.faults.restarts) {
        if (restart.address == device.address &&
            opens_at(restart.at_us + restart.down_us, going.at_us)) {
          return true;
        }
      }
    }
  }
  return false;
}

// Empty when pages may not move in `window`, else why they may. A partition
// that leaves some devices hearing both sides lets a page follow two parents
// in turn while it lasts; one that cuts the LAN in two lets a side elect its
// own parent from clocks on the group's line, and moves a side only when it
// heals and one parent yields; either lets a device that listens afresh
// meanwhile take the role with its own clock. So do refusals that silence
// the parent for a search period.
std::string WhyPagesMayMove(const ChaosPlan& plan, const std::vector<size_t>& members,
                            const std::vector<DeviceRecord>& records, const FaultWindow& window) {
  const int64_t settled_from = window.from_us - kSettledUs;
  const bool fresh_listener =
      FreshListenerDuring(plan, members, settled_from, window.to_us, window.delay_us);
  for (const auto& partition : plan.faults.partitions) {
    const int64_t moves_from =
        CutsInTwo(plan, partition) && !fresh_listener ? partition.heal_us : partition.from_us;
    if (Overlaps(moves_from, partition.heal_us + kHealingUs, settled_from, window.to_us)) {
      return "partition";
    }
  }
  for (const auto& refusal : plan.faults.refusals) {
    if (const auto until = SilencingUntil(refusal);
        until && fresh_listener && Overlaps(refusal.at_us, *until, settled_from, window.to_us)) {
      return "refusals";
    }
  }
  if (FreshReceiverAtParentLoss(plan, members, records, window)) {
    return "fresh listener at a take-over";
  }
  size_t parents = 0;
  for (const auto& record : records) {
    const bool parent_before = RoleAt(record.roles, settled_from) == DeviceRole::kParent;
    if (parent_before) ++parents;
    for (const auto& event : record.roles) {
      if (event.time_us <= settled_from || event.time_us > window.from_us) continue;
      if (event.role == DeviceRole::kParent || parent_before) return "no settled parent";
    }
  }
  return parents == 1 ? "" : "no settled parent";
}

// Whether the page of plan device `device` starts afresh in or near `window`:
// the device (re)starts and may still be adopting the group's clock.
bool StartsAfresh(const ChaosPlan& plan, size_t device, size_t devices, const FaultWindow& window) {
  const DevicePlan& planned = plan.devices[device];
  if (OwnSettlingEnd(planned.start_us, devices, window.delay_us) >= window.from_us) return true;
  return std::any_of(
      plan.faults.restarts.begin(), plan.faults.restarts.end(),
      [&](const scenario::RestartFault& restart) {
        return restart.address == planned.address &&
               Overlaps(restart.at_us,
                        OwnSettlingEnd(restart.at_us + restart.down_us, devices, window.delay_us),
                        window.from_us, window.to_us);
      });
}

}  // namespace

int64_t PassUs(const std::vector<int64_t>& schedule_ms) {
  int64_t pass_us = 0;
  for (const int64_t page_ms : schedule_ms) {
    pass_us += (page_ms * sim::kMillisecondUs / kTickUs + 1) * kTickUs;
  }
  return pass_us;
}

std::vector<scenario::PositionSample> WithUnseenWraps(
    const std::vector<scenario::PositionSample>& samples, int64_t pass_us, int64_t untold_us) {
  std::vector<scenario::PositionSample> marked;
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& now = samples[i];
    const auto& before = samples[i > 0 ? i - 1 : 0];
    if (i > 0 && before.position_ms && now.position_ms) {
      const int64_t untold_for_us = now.time_us - before.time_us;
      const int64_t fell_us = *before.position_ms * sim::kMillisecondUs + untold_for_us -
                              *now.position_ms * sim::kMillisecondUs;
      const int64_t passes = (fell_us + pass_us / 2) / pass_us;
      const int64_t new_pass_from_us = now.time_us - *now.position_ms * sim::kMillisecondUs;
      if (fell_us >= untold_for_us + pass_us / 2) {
        // A fall seen: the new pass began when its position was 0.
        if (new_pass_from_us > before.time_us) marked.push_back({new_pass_from_us, 0});
      } else if (untold_for_us > untold_us && passes > 0) {
        // No fall seen; nothing before the made-up position counts towards its wrap.
        marked.push_back({now.time_us - 2, std::nullopt});
        marked.push_back(
            {now.time_us - 1, *now.position_ms + passes * pass_us / sim::kMillisecondUs});
      }
    }
    marked.push_back(now);
  }
  return marked;
}

int64_t OwnSettlingEnd(int64_t start_us, size_t devices, int64_t delay_us) {
  return start_us + kOwnSettlingTicks * kTickUs + static_cast<int64_t>(devices + 3) * delay_us;
}

int64_t TakeOverDriftUs(double drift_ppm) {
  return static_cast<int64_t>(std::ceil(drift_ppm * 2 * kTakeOverTicks * kTickUs / 1e6));
}

int64_t TakeOverJumpLimitUs(int64_t delay_us, double drift_ppm) {
  return 2 * delay_us + 2 * kClockGrainUs + TakeOverDriftUs(drift_ppm);
}

FaultJumpOutcome CheckFaultPhaseJumps(const ChaosPlan& plan, size_t group,
                                      const std::vector<DeviceRecord>& records,
                                      std::vector<Violation>& violations) {
  FaultJumpOutcome outcome;
  const std::vector<size_t> members = plan.DevicesOfGroup(group);
  const GroupPlan& group_plan = plan.groups[group];
  int64_t schedule_total_ms = 0;
  for (const int64_t page : group_plan.schedule_ms) schedule_total_ms += page;
  double drift_ppm = 0;
  for (const size_t device : members) {
    drift_ppm = std::max(drift_ppm, std::fabs(plan.devices[device].drift_ppm));
  }

  size_t over_limit = 0;
  std::string first;
  for (FaultWindow window : FaultWindows(plan, members.size())) {
    // Positions are judged where the records hold the wraps after them.
    window.to_us = std::min(window.to_us, plan.end_us() - kTickUs - window.delay_us);
    std::vector<DeviceRecord> judged;
    std::vector<size_t> judged_index;
    bool deaf_parent = false;
    for (size_t i = 0; i < records.size(); ++i) {
      if (MayBeDeaf(plan, records[i].address, window.from_us - kSettledUs, window.to_us)) {
        deaf_parent = deaf_parent ||
                      ParentDuring(records[i].roles, window.from_us - kSettledUs, window.to_us);
        continue;
      }
      if (records[i].address == window.restarted ||
          StartsAfresh(plan, members[i], members.size(), window)) {
        continue;
      }
      judged.push_back(records[i]);
      judged_index.push_back(i);
    }
    std::string why = WhyPagesMayMove(plan, members, records, window);
    // A deaf parent does not hear another: the group may have two, and a
    // page that hears both follows each in turn.
    if (why.empty() && deaf_parent) why = "deaf parent";
    if (why.empty() && (window.to_us <= window.from_us || judged.empty())) why = "no page left";
    if (!why.empty()) {
      ++outcome.skipped;
      ++outcome.skipped_by_reason[why];
      continue;
    }
    ++outcome.judged;
    // The wraps of the page told most steadily (a parent whose receiver is
    // closed may go untold for seconds, and would see its wraps late).
    size_t reference = 0;
    int64_t steadiest_us = INT64_MAX;
    for (size_t i = 0; i < judged.size(); ++i) {
      const int64_t silence_us =
          LongestSilence(judged[i].positions, window.from_us - kTickUs, window.to_us + kTickUs);
      if (silence_us < steadiest_us) {
        steadiest_us = silence_us;
        reference = i;
      }
    }
    const int64_t wrap_window_us = kTickUs + window.delay_us;
    const JumpWindow judging{window.from_us, window.to_us,
                             TakeOverJumpLimitUs(window.delay_us, drift_ppm), wrap_window_us,
                             kTickUs};
    const PageJumps found =
        FindPageJumps(judged,
                      WithUnseenWraps(judged[reference].positions, PassUs(group_plan.schedule_ms),
                                      wrap_window_us),
                      schedule_total_ms, judging);
    const int64_t moved = found.largest.largest_jump_us;
    if (std::llabs(moved) > std::llabs(outcome.largest_jump_us)) outcome.largest_jump_us = moved;
    outcome.largest_share =
        std::max(outcome.largest_share,
                 static_cast<double>(std::llabs(moved)) / static_cast<double>(judging.limit_us));
    if (found.over_limit > 0 && over_limit++ == 0) {
      const PageJump& jump = found.first;
      first = jump.address + "'s page moved by " + MillisecondsText(jump.moved_us) + " at " +
              SecondsText(jump.at_us) + " around the " + window.what + " (limit " +
              MillisecondsText(jump.limit_us) + ")";
    }
  }
  if (over_limit > 0) {
    violations.push_back(
        {"fault-page-jump", std::to_string(over_limit) + " fault(s) moved pages; first: " + first});
  }
  return outcome;
}

}  // namespace chaos
