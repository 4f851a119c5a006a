/*
 * Merges every device's role events into one time-ordered list, then walks virtual time from 0 to
 * end_us, replaying the changes of each instant into a table of roles in which every device starts
 * down. The first interval with exactly one parent whose run of lone-parent instants lasts
 * hold_us, or reaches end_us, sets settled_us. From then on, each lone-parent interval adds to
 * one_parent_us, which divided by the time from settling to the end gives one_parent_share.
 */
#include "scenario/group_roles.h"

#include <algorithm>

namespace scenario {
namespace {

struct Change {
  int64_t time_us;
  size_t device;
  DeviceRole role;
};

}  // namespace

GroupRoles AnalyseGroupRoles(const std::vector<const std::vector<RoleEvent>*>& devices,
                             int64_t end_us, int64_t hold_us) {
  GroupRoles result;
  std::vector<Change> changes;
  for (size_t device = 0; device < devices.size(); ++device) {
    for (const auto& event : *devices[device]) {
      // An event at exactly end_us is kept: it opens no interval, but the loop after the walk
      // applies it, so it counts toward parents_at_end.
      if (event.time_us > end_us) continue;
      changes.push_back({event.time_us, device, event.role});
      // Every kept event changes a role, but only announced ones count as role changes.
      if (event.announced) {
        ++result.role_changes;
        result.change_times_us.push_back(event.time_us);
      }
    }
  }
  // stable_sort keeps each device's own order at equal times, so of two events of one device at
  // one instant, the later-listed one wins.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.time_us < b.time_us; });
  std::sort(result.change_times_us.begin(), result.change_times_us.end());

  // Walk the intervals between instants of change; all changes of one instant
  // apply together, so a tie-break at one instant is not a lone parent.
  std::vector<DeviceRole> roles(devices.size(), DeviceRole::kDown);
  const auto parents = [&] {
    return static_cast<size_t>(std::count(roles.begin(), roles.end(), DeviceRole::kParent));
  };
  int64_t one_parent_us = 0;
  size_t next = 0;
  int64_t interval_start = 0;
  while (interval_start < end_us) {
    // Events at time 0 or earlier are applied before the first interval.
    while (next < changes.size() && changes[next].time_us <= interval_start) {
      roles[changes[next].device] = changes[next].role;
      ++next;
    }
    const int64_t interval_end =
        next < changes.size() ? std::min(changes[next].time_us, end_us) : end_us;
    if (parents() == 1) {
      // A lone parent's run lasts across instants that keep exactly one parent.
      if (!result.settled_us) {
        int64_t run_end = interval_end;
        std::vector<DeviceRole> ahead = roles;
        size_t look = next;
        // With hold_us 1000000, a lone parent from 2000000 whose next change at 2300000 keeps one
        // parent and whose following change comes at 3500000 reaches run_end 3500000, a run of
        // 1500000, so it settles at 2000000.
        while (run_end < end_us && run_end - interval_start < hold_us) {
          const int64_t instant = changes[look].time_us;
          while (look < changes.size() && changes[look].time_us == instant) {
            ahead[changes[look].device] = changes[look].role;
            ++look;
          }
          if (std::count(ahead.begin(), ahead.end(), DeviceRole::kParent) != 1) break;
          run_end = look < changes.size() ? std::min(changes[look].time_us, end_us) : end_us;
        }
        // A lone parent that lasts until the run ends settles even when it held for less than
        // hold_us.
        if (run_end - interval_start >= hold_us || run_end >= end_us) {
          result.settled_us = interval_start;
        }
      }
      // Intervals before settling are not counted; after it, every lone-parent interval counts,
      // however short.
      if (result.settled_us) one_parent_us += interval_end - interval_start;
    }
    interval_start = interval_end;
  }
  while (next < changes.size() && changes[next].time_us <= end_us) {
    roles[changes[next].device] = changes[next].role;
    ++next;
  }
  result.parents_at_end = parents();
  // The guard keeps a group that settled exactly at end_us from dividing by zero; its share stays
  // 0.
  if (result.settled_us && end_us > *result.settled_us) {
    result.one_parent_share =
        static_cast<double>(one_parent_us) / static_cast<double>(end_us - *result.settled_us);
  }
  return result;
}

}  // namespace scenario
