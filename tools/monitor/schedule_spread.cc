/*
 * Converts the sync fields of monitoring packets into schedule-start estimates and pass lengths,
 * and leaves the spread itself to tool_kit::SpreadAroundPass.
 */
#include "tools/monitor/schedule_spread.h"

#include "scenario/pass_spread.h"

namespace pacewire_monitor {

int64_t EstimateScheduleStart(int64_t received_at_ms, const pacewire::PacketSyncPlay& state) {
  // Received at 50000 with playTime 300 and elapsedTimeFromMaster 2000, the start is 47700.
  const uint64_t start = static_cast<uint64_t>(received_at_ms) -
                         static_cast<uint64_t>(state.playTime) -
                         static_cast<uint64_t>(state.elapsedTimeFromMaster);
  return static_cast<int64_t>(start);
}

uint64_t ScheduleStartSpread(const std::vector<int64_t>& starts, int64_t pass_ms) {
  return tool_kit::SpreadAroundPass(starts, pass_ms);
}

int64_t PassLength(int64_t previous_received_at_ms, const pacewire::PacketSyncPlay& previous,
                   int64_t received_at_ms, const pacewire::PacketSyncPlay& state,
                   int32_t schedule_duration_ms) {
  // In unsigned arithmetic, as the numbers come from the network; a wrap keeps
  // every value within a few schedule durations.
  const auto position = [](const pacewire::PacketSyncPlay& told) {
    return static_cast<uint64_t>(told.elapsedTimeFromMaster) + static_cast<uint64_t>(told.playTime);
  };
  // Where the previous position would be by now: told 9800 at 1000 ms and received again at 1400
  // ms, it is 10200, so a current position of 150 gives a pass of 10050 if IsPassWrap accepts the
  // pair.
  const auto reached =
      static_cast<int64_t>(position(previous) + (static_cast<uint64_t>(received_at_ms) -
                                                 static_cast<uint64_t>(previous_received_at_ms)));
  const auto now = static_cast<int64_t>(position(state));
  if (now < 0 || !tool_kit::IsPassWrap(reached, now, schedule_duration_ms)) return 0;
  return reached - now;
}

}  // namespace pacewire_monitor
