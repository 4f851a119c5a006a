/*
 * Turns a simulation that has finished running into a RunReport. Run-wide fields come first, then
 * one DeviceReport per device in device order, then one GroupReport per configured group. Rates
 * are counts from the simulation's load window divided by the window's length in seconds, measured
 * from the window's start to the simulation's current time. Group entries hold indices into
 * report.devices, so the devices must be filled before the groups. Each group's role analysis and
 * spread series are built from the role events and position samples of its member pages.
 */
#include "tools/lansim/report.h"

namespace lansim {

RunReport MakeReport(Simulation& simulation) {
  RunReport report;
  report.options = simulation.options();
  report.end_us = simulation.now_us();
  report.trace_digest = simulation.lan().trace().digest();
  report.marks = simulation.marks();
  const LoadWindow window = simulation.load();
  report.load.from_us = window.from_us;
  // The window's end is always taken as the report's end time.
  report.load.until_us = report.end_us;
  const double window_s =
      static_cast<double>(report.load.until_us - report.load.from_us) / sim::kSecondUs;
  // A window of zero or negative length gives a rate of 0 instead of a division by zero; e.g. 500
  // broadcasts over a 5 s window give 100/s.
  const auto per_s = [window_s](uint64_t count) {
    return window_s > 0 ? static_cast<double>(count) / window_s : 0.0;
  };
  report.load.broadcasts_per_s = per_s(window.broadcasts);
  report.load.broadcast_payload_bytes_per_s = per_s(window.broadcast_payload_bytes);
  report.load.broadcast_frame_bytes_per_s = per_s(window.broadcast_frame_bytes);

  for (size_t device = 0; device < simulation.device_count(); ++device) {
    const scenario::ReferencePage& page = simulation.page(device);
    DeviceReport entry;
    entry.address = page.device().address();
    entry.group = simulation.group_of(device);
    entry.role = page.role();
    entry.position_ms = page.position_ms();
    entry.told_us = page.position_time_us();
    entry.page_index = page.page_index();
    // starts also counts the first start, so 3 starts mean 2 restarts; zero starts give zero
    // restarts instead of an unsigned wrap.
    entry.restarts = page.counts().starts > 0 ? page.counts().starts - 1 : 0;
    entry.drift_ppm = simulation.drift_ppm(device);
    entry.clock_offset_us = simulation.clock_offset_us(device);
    entry.traffic = simulation.traffic(device);
    entry.page = page.counts();
    entry.received_per_s = per_s(window.received[device]);
    entry.posted_per_s = per_s(window.posted[device]);
    report.totals.sent += entry.traffic.sent;
    report.totals.received += entry.traffic.received;
    // Drop counts are added reason by reason into the run totals, so both arrays must have the
    // same length.
    for (size_t reason = 0; reason < entry.traffic.dropped.size(); ++reason) {
      report.totals.dropped[reason] += entry.traffic.dropped[reason];
    }
    report.devices.push_back(std::move(entry));
  }

  for (size_t group = 0; group < report.options.groups.size(); ++group) {
    GroupReport entry;
    entry.sync_id = report.options.groups[group].sync_id;
    std::vector<const std::vector<scenario::RoleEvent>*> roles;
    std::vector<const scenario::PositionTrack*> tracks;
    for (size_t device = 0; device < simulation.device_count(); ++device) {
      // Membership is found by scanning every device, so a group's device indices come out in
      // ascending order.
      if (simulation.group_of(device) != group) continue;
      entry.devices.push_back(device);
      roles.push_back(&simulation.page(device).role_events());
      tracks.push_back(&simulation.page(device).samples());
    }
    entry.roles = scenario::AnalyseGroupRoles(roles, report.end_us);
    // parent_at_end is filled only when exactly one parent remains; the loop keeps the last member
    // whose role is parent.
    if (entry.roles.parents_at_end == 1) {
      for (const size_t device : entry.devices) {
        if (report.devices[device].role == scenario::DeviceRole::kParent) {
          entry.parent_at_end = report.devices[device].address;
        }
      }
    }
    // Every schedule of a run is the same; its total is each page's.
    const int64_t total_ms = simulation.page(entry.devices.front()).schedule_total_ms();
    // The series spans the whole run, from 0 to the end, at kSpreadStepUs steps.
    entry.spread_series = scenario::SpreadSeries(tracks, 0, report.end_us, kSpreadStepUs, total_ms);
    // Without a settling time, spread stays empty; otherwise the summary counts only from settling
    // on.
    if (entry.roles.settled_us) {
      entry.spread = scenario::Summarize(entry.spread_series, *entry.roles.settled_us);
    }
    report.groups.push_back(std::move(entry));
  }
  return report;
}

}  // namespace lansim
