/*
 * Renders a RunReport as the plain-text report. It has a header with the run's options, then one
 * line per scenario mark, a block per group, a device table, the datagram totals, the load lines
 * and the trace digest, in that order. Every piece goes through Format, a printf wrapper writing
 * into a 512-byte buffer, so any single formatted piece longer than 511 characters is cut short.
 * FormatSeconds and FormatMilliseconds are shared with the rest of lansim.
 */
#include "tools/lansim/report_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "platform/sim/lan.h"
#include "platform/sim/trace.h"

namespace lansim {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf stops at 511 characters and always ends the buffer with a terminator, so an overlong
// line is cut short and never overruns.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  return buffer;
}

std::string Percent(double share) {
  // A share of 0.025 prints as 2.5%, since %g drops trailing zeros.
  return Format("%g%%", share * 100);
}

// Lists a group's members: "none" when empty, one address alone, first-last when the indices run
// consecutively, and every address comma-separated otherwise; e.g. indices 2,3,4 give the address
// of 2, a dash, then the address of 4.
std::string DeviceRange(const RunReport& report, const std::vector<size_t>& devices) {
  if (devices.empty()) return "none";
  bool consecutive = true;
  // Consecutive refers to device indices only, each one above the one before; the addresses are
  // not compared.
  for (size_t i = 1; i < devices.size(); ++i) consecutive &= devices[i] == devices[i - 1] + 1;
  if (devices.size() == 1) return report.devices[devices[0]].address;
  if (consecutive) {
    return report.devices[devices.front()].address + "-" + report.devices[devices.back()].address;
  }
  std::string text;
  for (const size_t device : devices)
    text += (text.empty() ? "" : ",") + report.devices[device].address;
  return text;
}

// The values are joined with '+', so 30000 and 45000 give "30000+45000 ms".
std::string Schedule(const std::vector<int64_t>& schedule_ms) {
  std::string text;
  for (const int64_t ms : schedule_ms) {
    if (!text.empty()) text += '+';
    text += std::to_string(ms);
  }
  return text + " ms";
}

std::string MarkLine(const ScenarioMark& mark) {
  // A partition shows its start-end span. Restart and clock step fill the second column with
  // blanks so the columns line up, and a restart also shows how long it was down.
  switch (mark.kind) {
    case ScenarioMark::Kind::kPartition:
      return Format("%10s-%-10s partition %s", FormatSeconds(mark.from_us).c_str(),
                    FormatSeconds(mark.until_us).c_str(), mark.text.c_str());
    case ScenarioMark::Kind::kRestart:
      return Format("%10s %-10s restart %s (down %s)", FormatSeconds(mark.from_us).c_str(), "",
                    mark.text.c_str(), FormatSeconds(mark.until_us - mark.from_us).c_str());
    case ScenarioMark::Kind::kClockStep:
      return Format("%10s %-10s clock step %s", FormatSeconds(mark.from_us).c_str(), "",
                    mark.text.c_str());
  }
  return {};
}

std::string GroupBlock(const RunReport& report, const GroupReport& group) {
  std::string out =
      Format("group %d: %zu device%s, %s\n", group.sync_id, group.devices.size(),
             group.devices.size() == 1 ? "" : "s", DeviceRange(report, group.devices).c_str());
  if (group.roles.settled_us) {
    // The share is printed as a percentage with one decimal.
    out +=
        Format("  one parent after   %s  (exactly one parent %.1f%% of the time since)\n",
               FormatSeconds(*group.roles.settled_us).c_str(), group.roles.one_parent_share * 100);
  } else {
    out += "  one parent after   never\n";
  }
  // The parent's address is added only when parent_at_end is set, that is, when exactly one parent
  // remains.
  out += Format("  parents at end     %zu%s\n", group.roles.parents_at_end,
                group.parent_at_end.empty() ? "" : (" (" + group.parent_at_end + ")").c_str());
  out += Format("  role changes       %zu\n", group.roles.role_changes);
  if (group.spread) {
    out += Format("  sync spread        p50 %s   p99 %s   max %s   (%zu instants)\n",
                  FormatMilliseconds(group.spread->p50_us).c_str(),
                  FormatMilliseconds(group.spread->p99_us).c_str(),
                  FormatMilliseconds(group.spread->max_us).c_str(), group.spread->instants);
  } else {
    out += "  sync spread        n/a (no two pages told a position after settling)\n";
  }
  return out;
}

std::string DeviceTable(const RunReport& report) {
  // The header's column widths match the row format below, so a change to one must be made in the
  // other too.
  std::string out = Format("%-12s %6s %-7s %10s %9s %5s %8s %7s %7s %7s %14s %6s %8s %8s\n",
                           "device", "group", "role", "position", "told at", "page", "restarts",
                           "sent", "recv", "dropped", "page in/out", "logs", "recv/s", "posts/s");
  for (const auto& device : report.devices) {
    // The position is turned into microseconds so FormatSeconds can be reused; a missing value
    // prints as a dash.
    const std::string position =
        device.position_ms ? FormatSeconds(*device.position_ms * sim::kMillisecondUs) : "-";
    const std::string told = device.told_us ? FormatSeconds(*device.told_us) : "-";
    const std::string messages = Format("%" PRIu64 "/%" PRIu64, device.page.dictionaries_received,
                                        device.page.messages_sent);
    // page_index is shown counting from 1.
    out += Format("%-12s %6d %-7s %10s %9s %5zu %8" PRIu64 " %7" PRIu64 " %7" PRIu64 " %7" PRIu64
                  " %14s %6" PRIu64 " %8.1f %8.1f\n",
                  device.address.c_str(), report.groups[device.group].sync_id,
                  scenario::DeviceRoleName(device.role), position.c_str(), told.c_str(),
                  device.page_index + 1, device.restarts, device.traffic.sent,
                  device.traffic.received, device.traffic.dropped_total(), messages.c_str(),
                  device.page.log_lines_received, device.received_per_s, device.posted_per_s);
  }
  return out;
}

std::string TrafficLine(const TrafficTotals& totals) {
  std::string reasons;
  uint64_t dropped = 0;
  // Reason 0 is left out of both the total and the listing, and reasons with no drops are left out
  // of the parenthesis.
  for (size_t reason = 1; reason < totals.dropped.size(); ++reason) {
    dropped += totals.dropped[reason];
    if (totals.dropped[reason] == 0) continue;
    reasons +=
        Format("%s%s %" PRIu64, reasons.empty() ? "" : ", ",
               sim::DropReasonName(static_cast<sim::DropReason>(reason)), totals.dropped[reason]);
  }
  // The parenthesis with per-reason counts appears only when at least one reason had drops.
  return Format("datagrams: %" PRIu64 " sent, %" PRIu64 " received, %" PRIu64 " dropped%s\n",
                totals.sent, totals.received, dropped,
                reasons.empty() ? "" : (" (" + reasons + ")").c_str());
}

// The steady load: the LAN's broadcasts and the spread of the devices' rates.
std::string LoadLines(const RunReport& report) {
  const LoadReport& load = report.load;
  std::string out = Format(
      "load from %s to %s: broadcasts %.1f/s, %.0f bytes/s of UDP payload, %.0f bytes/s in "
      "Ethernet frames\n  (payload + UDP 8 + IPv4 20 + Ethernet 14 + FCS 4, at least 64; no "
      "preamble or gap)\n",
      FormatSeconds(load.from_us).c_str(), FormatSeconds(load.until_us).c_str(),
      load.broadcasts_per_s, load.broadcast_payload_bytes_per_s, load.broadcast_frame_bytes_per_s);
  // With no devices there is no per-device line, which also keeps front() below from reading an
  // empty vector.
  if (report.devices.empty()) return out;
  // Takes a pointer to a rate member, so one lambda serves both received_per_s and posted_per_s;
  // e.g. rates 2, 4 and 6 give "mean 4.0/s (2.0 to 6.0)".
  const auto spread = [&](double DeviceReport::*rate) {
    double low = report.devices.front().*rate, high = low, sum = 0;
    for (const auto& device : report.devices) {
      low = std::min(low, device.*rate);
      high = std::max(high, device.*rate);
      sum += device.*rate;
    }
    return Format("mean %.1f/s (%.1f to %.1f)", sum / static_cast<double>(report.devices.size()),
                  low, high);
  };
  out += "  per device: datagrams received " + spread(&DeviceReport::received_per_s) +
         ", page messages posted " + spread(&DeviceReport::posted_per_s) + "\n";
  return out;
}

}  // namespace

std::string FormatSeconds(int64_t us) {
  return Format("%.2f s", static_cast<double>(us) / sim::kSecondUs);
}

std::string FormatMilliseconds(int64_t us) {
  const double ms = static_cast<double>(us) / sim::kMillisecondUs;
  // Below 10 ms two decimals are kept, otherwise one: 2500 us prints "2.50 ms" and 12500 us prints
  // "12.5 ms".
  return us < 10 * sim::kMillisecondUs ? Format("%.2f ms", ms) : Format("%.1f ms", ms);
}

std::string FormatTextReport(const RunReport& report) {
  const ScenarioOptions& options = report.options;
  std::string out;
  out += Format("lansim: %zu device%s in %zu group%s, %s of virtual time, seed %s\n",
                report.devices.size(), report.devices.size() == 1 ? "" : "s", report.groups.size(),
                report.groups.size() == 1 ? "" : "s", FormatSeconds(report.end_us).c_str(),
                sim::FormatSeed(options.seed).c_str());
  out += Format("schedule %s; wire: delay %s, jitter %s, loss %s, duplicate %s, reorder %s\n",
                Schedule(options.schedule_ms).c_str(), FormatMilliseconds(options.delay_us).c_str(),
                FormatMilliseconds(options.jitter_us).c_str(), Percent(options.loss).c_str(),
                Percent(options.duplicate).c_str(), Percent(options.reorder).c_str());
  // The clock line appears only when drift or offset is above zero.
  if (options.drift_ppm > 0 || options.clock_offset_us > 0) {
    out += Format("clocks: drift up to %g ppm, offset up to %s\n", options.drift_ppm,
                  FormatMilliseconds(options.clock_offset_us).c_str());
  }
  for (const auto& mark : report.marks) out += "event " + MarkLine(mark) + "\n";
  out += "\n";
  for (const auto& group : report.groups) out += GroupBlock(report, group) + "\n";
  out += DeviceTable(report) + "\n";
  out += TrafficLine(report.totals);
  out += LoadLines(report);
  // The digest prints as 16 hex digits, padded with leading zeros.
  out += Format("trace digest 0x%016" PRIx64 "; replay with --seed %s and the same options\n",
                report.trace_digest, sim::FormatSeed(options.seed).c_str());
  return out;
}

}  // namespace lansim
