// Where a device's frame schedule started, judged from one monitoring packet,
// and how far apart those starts are within a sync group.
//
// A device that plays in step with its group has started its schedule at the
// same moment as the others, so the estimates of a group agree up to network
// delay and the devices' own error: the spread is the group's sync error.
#pragma once

#include <cstdint>
#include <vector>

#include "pacewire/packets.h"

namespace pacewire_monitor {

// receivedAtMs - playTime - elapsedTimeFromMaster, the clock of the schedule's
// start. The arithmetic wraps instead of overflowing: the numbers come from
// the network.
int64_t EstimateScheduleStart(int64_t received_at_ms, const pacewire::PacketSyncPlay& state);

// The largest minus the smallest of `starts`. With a positive `pass_ms` the
// starts are compared around a pass of that length, since a device that has
// just begun a new pass reports a start one pass later than one about to end
// the previous pass; a pass lasts the schedule's duration plus the overshoot of
// the ticks on which its pages end, so the caller gives the length the group's
// parent was seen to play (see PassLength), or the duration before it has been
// seen. 0 for fewer than two starts.
uint64_t ScheduleStartSpread(const std::vector<int64_t>& starts, int64_t pass_ms);

// The length of the pass a device has just ended, judged from two of its
// monitoring packets in turn: its schedule position (elapsed pages time plus
// play time) fell from the one the previous packet told plus the time between
// them, as when a pass of a schedule of `schedule_duration_ms` wraps. 0 when
// the packets show no wrap.
int64_t PassLength(int64_t previous_received_at_ms, const pacewire::PacketSyncPlay& previous,
                   int64_t received_at_ms, const pacewire::PacketSyncPlay& state,
                   int32_t schedule_duration_ms);

}  // namespace pacewire_monitor
