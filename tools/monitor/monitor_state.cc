/*
 * Keeps the monitor's picture of the devices. rows_ starts with one row per named device, in
 * command-line order, with hosts_ alongside; rows for senders nobody asked for are appended after
 * them. Take decodes each datagram, counts malformed ones, finds or makes a row through RowFor,
 * and stores the latest sample along with the length of any wrapped pass. Groups then builds one
 * spread per sync ID from the fresh monitoring samples.
 */
#include "tools/monitor/monitor_state.h"

#include <map>
#include <numeric>
#include <utility>

#include "tools/monitor/schedule_spread.h"

namespace pacewire_monitor {

// The sum over every reason.
uint64_t MalformedCounts::total() const {
  return std::accumulate(by_reason.begin(), by_reason.end(), uint64_t{0});
}

// hosts_.size() stays the number of named devices, and RowFor uses it as the boundary between
// named and unrequested rows.
MonitorState::MonitorState(const std::vector<WatchedDevice>& devices) {
  for (const WatchedDevice& device : devices) {
    DeviceRow row;
    row.name = device.name();
    row.address = device.address;
    rows_.push_back(std::move(row));
    hosts_.push_back(device.host);
  }
}

std::optional<size_t> MonitorState::RowFor(const std::string& source,
                                           const std::string& device_ip) {
  std::vector<size_t> at_source;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    if (rows_[i].address == source) at_source.push_back(i);
  }
  if (at_source.size() == 1) return at_source.front();
  if (at_source.size() > 1) {
    for (const size_t i : at_source) {
      if (rows_[i].device_ip == device_ip) return i;
    }
    for (const size_t i : at_source) {
      if (rows_[i].device_ip.empty()) return i;
    }
  } else {
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (!device_ip.empty() && (rows_[i].address == device_ip || hosts_[i] == device_ip)) {
        return i;
      }
    }
  }
  // Unrequested rows are keyed by source and deviceIP together. Once kMaxUnrequestedRows of them
  // exist, a new pair gets no row, and Take counts its packet as dropped.
  size_t unrequested = 0;
  for (size_t i = hosts_.size(); i < rows_.size(); ++i) {
    if (rows_[i].address == source && rows_[i].device_ip == device_ip) return i;
    ++unrequested;
  }
  if (unrequested >= kMaxUnrequestedRows) return std::nullopt;
  DeviceRow row;
  row.name = source;
  row.address = source;
  row.requested = false;
  row.device_ip = device_ip;
  rows_.push_back(std::move(row));
  return rows_.size() - 1;
}

TakenDatagram MonitorState::Take(std::string_view bytes, size_t length,
                                 const tool_kit::UdpEndpoint& from, ReceiptTime at) {
  TakenDatagram taken{DecodeDatagram(bytes, length), std::nullopt, length, from, at};
  if (const auto* malformed = std::get_if<MalformedDatagram>(&taken.decoded)) {
    // The reason enum indexes the four counters directly.
    ++malformed_.by_reason[static_cast<size_t>(malformed->reason)];
    malformed_.last_from = from.ToString();
  } else if (const auto* monitoring = std::get_if<pacewire::PacketMonitoring>(&taken.decoded)) {
    const std::string device_ip =
        pacewire::ReadTextField(monitoring->deviceIP, pacewire::PacketMonitoring::kDeviceIPWidth);
    taken.row = RowFor(from.address, device_ip);
    if (taken.row) {
      DeviceRow& row = rows_[*taken.row];
      row.device_ip = device_ip;
      // A pass length is worked out only against a previous packet with the same schedule
      // duration. A result of 0 or less keeps the last pass length seen.
      if (row.monitoring) {
        const pacewire::PacketSyncPlay& previous = row.monitoring->record.syncPlay;
        const int32_t duration = monitoring->syncPlay.frameScheduleDuration;
        const int64_t pass = previous.frameScheduleDuration == duration
                                 ? PassLength(row.monitoring->at.wall_ms, previous, at.wall_ms,
                                              monitoring->syncPlay, duration)
                                 : 0;
        if (pass > 0) row.pass_ms = pass;
      }
      // Replaces the previous sample; only the latest one is kept.
      row.monitoring = Sample<pacewire::PacketMonitoring>{*monitoring, at, from};
      ++row.monitoring_packets;
    }
  } else {
    const auto& notify = std::get<pacewire::PacketMonitoringToNotifyPlayStarted>(taken.decoded);
    const std::string device_ip = pacewire::ReadTextField(
        notify.deviceIP, pacewire::PacketMonitoringToNotifyPlayStarted::kDeviceIPWidth);
    taken.row = RowFor(from.address, device_ip);
    if (taken.row) {
      DeviceRow& row = rows_[*taken.row];
      row.device_ip = device_ip;
      row.notify = Sample<pacewire::PacketMonitoringToNotifyPlayStarted>{notify, at, from};
      ++row.notify_packets;
    }
  }
  // Only well-formed packets left without a row count as dropped; malformed ones are counted by
  // reason instead.
  if (!taken.row && !std::holds_alternative<MalformedDatagram>(taken.decoded)) ++dropped_;
  return taken;
}

// A std::map keeps the groups in ascending sync ID order.
std::vector<GroupSpread> MonitorState::Groups(int64_t now_steady_ms) const {
  std::map<int32_t, GroupSpread> groups;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const auto& sample = rows_[i].monitoring;
    // Staleness is strict: a sample taken at 1000 is kept at now 4000 and left out at 4001.
    if (!sample || now_steady_ms - sample->at.steady_ms > kFreshForMs) continue;
    const pacewire::PacketSyncPlay& state = sample->record.syncPlay;
    if (state.syncId < 0) continue;
    GroupSpread& group = groups[state.syncId];
    group.sync_id = state.syncId;
    const bool parent = sample->record.isMaster != 0;
    group.members.push_back({i, EstimateScheduleStart(sample->at.wall_ms, state), parent});
    if (parent) ++group.parents;
  }
  std::vector<GroupSpread> spreads;
  for (auto& [sync_id, group] : groups) {
    // The first member's duration is the reference. It counts as shared only if it is positive and
    // every member has the same one; otherwise the starts are compared on a straight line.
    const int32_t duration =
        rows_[group.members.front().row].monitoring->record.syncPlay.frameScheduleDuration;
    bool same_duration = duration > 0;
    std::vector<int64_t> starts;
    for (const GroupMember& member : group.members) {
      starts.push_back(member.schedule_start);
      same_duration =
          same_duration &&
          rows_[member.row].monitoring->record.syncPlay.frameScheduleDuration == duration;
    }
    group.schedule_duration_ms = same_duration ? duration : 0;
    group.pass_ms = group.schedule_duration_ms;
    for (const GroupMember& member : group.members) {
      // A pass seen with another schedule (one of another duration) is left out.
      const int64_t pass = rows_[member.row].pass_ms;
      // A parent's pass is used only if it lies in [duration, 1.5 × duration). With a duration of
      // 10000, 10040 is used and 15000 is not. The first qualifying parent in row order wins.
      if (same_duration && member.parent && pass >= duration && pass < duration + duration / 2) {
        group.pass_ms = pass;
        break;
      }
    }
    group.spread_ms = ScheduleStartSpread(starts, group.pass_ms);
    spreads.push_back(std::move(group));
  }
  return spreads;
}

}  // namespace pacewire_monitor
