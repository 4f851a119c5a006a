// The fault phase's no-page-jumps check: a restart or a clock step must not
// move the rest of the group. Around each restart and each clock step of the
// plan, the pages of a group are judged as in the quiet phase's check, with a
// limit from the wire of that moment.
//
// Which pages may move, and so are not judged:
// - the restarted device's own page (it starts afresh and adopts the group's
//   clock), any page whose device starts or restarts itself in the window,
//   and any page whose device meets refusals then (a refused receive closes
//   its receiver, other refused steps keep a socket from being made, for up
//   to a re-check per refusal): deaf, it plays on its own clock like a
//   partitioned device and moves when it hears the group again; and every
//   page when such a device is a parent then (it hears no other parent, so
//   the group may have two, and a page that hears both follows each in turn);
// - every page of a group that had no single parent in the 2 s before the
//   fault (still electing, or split): such a group's pages follow whichever
//   parent wins, which is what the election is for;
// - every page while a partition leaves some devices hearing both sides (a
//   page may follow two parents in turn) and for 2 s after it heals; for a
//   partition that cuts the LAN in two, only from its heal (a side without
//   the parent elects one from clocks on the group's line, and a side jumps
//   only when its parent yields to the other's);
// - while a device of the group listens afresh (from its (re)start to its
//   own one-parent bound), every page during a partition or while a burst of
//   refused platform operations may keep a sync sender from sending (one that
//   refuses creating, binding, resolving or sending): a group that hears no
//   parent for a search period elects again, and a device listening afresh
//   then takes the role with its own fresh clock, as it does in a group that
//   has no parent.
// - around a restart of the parent, while another device that (re)started
//   earlier listens afresh: the rest take over after a search period without
//   a parent, the fresh device hears none either and claims the role with its
//   own clock at the same moment, and the higher address keeps it.
// Loss and delay are not excluded: they bound how far a page may move.
//
// The limit. A child's clock lags the parent's by the delay of the packet it
// adopted, between 0 (the parent's own page) and D, the longest one-way delay
// of the wire around the window; when the parent goes, the child that takes
// over carries its own lag of up to D into the group, and the others adopt
// from it with up to D more: a page moves by at most 2 D. Clocks are read in
// whole milliseconds at both ends of each adoption, twice in that chain: 4 ms.
// A child runs on its own clock while no packet comes, at most a search
// period and two ticks during a take-over, against a parent running at its
// own rate: 2 x (largest |drift|) x 33 T. Near the reference page's pass
// wraps, the wrap window of the quiet phase with D of the window, and a tick
// more in every group: a child that misses the parent's packet around its
// wrap starts the new pass on its own tick, up to a tick before or after; the reference is the
// judged page told most steadily (a parent whose receiver is closed goes untold and would see its
// wraps late), and a page left untold across wraps is judged less all of them. The check looks T +
// D before the fault (so the first position after it is compared with the last before it) and, for
// a restart, up to the restarted device's own one-parent bound after it is back (66 T + (N + 3) D);
// for a clock step, one second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/chaos/bounds.h"
#include "tools/chaos/invariants.h"
#include "tools/chaos/plan.h"

namespace chaos {

// From a (re)start to the device's own one-parent bound: sockets at its 31st
// tick, a search period, the new parent's first packet, a tick of margin.
constexpr int64_t kOwnSettlingTicks = kRecheckTicks + 1 + kSearchTicks + 2 + 1;
// When a device (re)started at `start_us` has settled into its group of
// `devices` on a wire of longest one-way delay `delay_us`.
int64_t OwnSettlingEnd(int64_t start_us, size_t devices, int64_t delay_us);

// A child without packets during a take-over: a search period and two ticks.
constexpr int64_t kTakeOverTicks = kSearchTicks + 2;

// Two clocks' worth of drift, the largest |drift| apart, over a take-over.
int64_t TakeOverDriftUs(double drift_ppm);
// How far a take-over may move a page: 2 D, four clock reads, the drift.
int64_t TakeOverJumpLimitUs(int64_t delay_us, double drift_ppm);

// How long a pass of `schedule_ms` lasts: each page ends on the first tick
// after its duration.
int64_t PassUs(const std::vector<int64_t>& schedule_ms);

// `samples`, as a reference of pass wraps, with each wrap marked where it
// happened when they did not show it then:
// - a new pass first told late (the page missed packets around the wrap): a
//   position 0 where the new pass began, so that the wrap is placed there and
//   not where the page was next told;
// - untold for longer than `untold_us` and back short by about whole passes of
//   `pass_us` without a fall (during a take-over every page goes untold for a
//   search period, longer than a short schedule): a made-up position just
//   before, the whole passes further. Only whole passes are taken off (they
//   show the same place in the schedule); a move by part of a pass still counts.
std::vector<scenario::PositionSample> WithUnseenWraps(
    const std::vector<scenario::PositionSample>& samples, int64_t pass_us, int64_t untold_us);

struct FaultJumpOutcome {
  size_t judged = 0;   // fault windows whose pages were judged
  size_t skipped = 0;  // fault windows in which pages may move (see above)
  // Of those: "partition", "refusals", "deaf parent", "no settled parent",
  // "fresh listener at a take-over",
  // "no page left".
  std::map<std::string, size_t> skipped_by_reason;
  int64_t largest_jump_us = 0;  // signed, over the windows judged
  double largest_share = 0;     // of the window's limit
};

// Judges group `group`'s records (in the plan's device order) around every
// restart and clock step of the plan; violations are "fault-page-jump".
FaultJumpOutcome CheckFaultPhaseJumps(const ChaosPlan& plan, size_t group,
                                      const std::vector<DeviceRecord>& records,
                                      std::vector<Violation>& violations);

}  // namespace chaos
