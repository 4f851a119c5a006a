/*
 * Checks a finished run against evidence gathered outside the devices: captured datagrams, the
 * events sent and received, memory samples and stderr. ReadWireSync turns a captured datagram into
 * a WireSync, and CheckWireParents counts those by sender for one group and time window. The Check
 * functions only append chaos::Violation entries, named by invariant, to the caller's list.
 * MachineStallExplains then reads that list, and SanitizerReport picks the report line out of a
 * process's stderr.
 */
#include "tools/lab_chaos/lab_checks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "pacewire/packets.h"
#include "tools/chaos/duration_text.h"

namespace lab_chaos {
namespace {}  // namespace

std::optional<WireSync> ReadWireSync(const std::string& bytes, int64_t time_us) {
  pacewire::PacketSyncPlay packet;
  if (bytes.size() < sizeof packet) return std::nullopt;
  // Copied into the struct instead of read in place, because the string's bytes need not be
  // aligned for it; bytes past the struct are ignored.
  std::memcpy(&packet, bytes.data(), sizeof packet);
  if (packet.header.getType() != pacewire::kPacketTypeSyncPlay) return std::nullopt;
  return WireSync{time_us, packet.syncId, packet.ipLastNumber};
}

void CheckWireParents(const std::vector<WireSync>& packets, int32_t sync_id,
                      const std::vector<int32_t>& members, std::optional<int32_t> page_parent,
                      int64_t from_us, int64_t to_us, std::vector<chaos::Violation>& violations) {
  std::map<int32_t, size_t> senders;
  for (const WireSync& packet : packets) {
    // The window includes both of its ends.
    if (packet.sync_id != sync_id || packet.time_us < from_us || packet.time_us > to_us) continue;
    ++senders[packet.sender];
  }
  const std::string group = "group " + std::to_string(sync_id);
  const std::string window =
      " from " + chaos::SecondsText(from_us) + " to " + chaos::SecondsText(to_us);
  if (senders.empty()) {
    violations.push_back({"wire-parent", group + ": no sync packet on the wire" + window});
    return;
  }
  if (senders.size() > 1) {
    std::string list;
    // The map is ordered by sender, so two senders give, for example, " .12 (40) .15 (3)".
    for (const auto& [sender, count] : senders) {
      list += " ." + std::to_string(sender) + " (" + std::to_string(count) + ")";
    }
    violations.push_back({"wire-parent", group + ": " + std::to_string(senders.size()) +
                                             " senders" + window + ":" + list});
    return;
  }
  const int32_t sender = senders.begin()->first;
  // A lone sender outside the group is reported without comparing the pages' parent; with no page
  // parent, only membership is checked.
  if (std::find(members.begin(), members.end(), sender) == members.end()) {
    violations.push_back({"wire-parent", group + ": sent by ." + std::to_string(sender) +
                                             ", not a device of the group"});
  } else if (page_parent && *page_parent != sender) {
    violations.push_back({"wire-parent", group + ": the wire shows ." + std::to_string(sender) +
                                             " as parent, the pages ." +
                                             std::to_string(*page_parent)});
  }
}

void CheckEventsOnce(const std::vector<std::string>& sent, const std::vector<std::string>& received,
                     const std::string& page, std::vector<chaos::Violation>& violations) {
  std::map<std::string, size_t> arrivals;
  for (const std::string& text : received) ++arrivals[text];
  size_t missing = 0, repeated = 0;
  std::string first;
  for (const std::string& text : sent) {
    const size_t count = arrivals.count(text) > 0 ? arrivals[text] : 0;
    if (count == 1) continue;
    (count == 0 ? missing : repeated)++;
    // Only the first sent text out of step is quoted: sending a, b, c and receiving a, a, c gives
    // 1 missing, 1 repeated, and "a" arrived 2 times. Received texts that were never sent are not
    // counted.
    if (first.empty()) first = "\"" + text + "\" arrived " + std::to_string(count) + " times";
  }
  if (missing + repeated > 0) {
    violations.push_back({"events-once", page + ": of " + std::to_string(sent.size()) +
                                             " events, " + std::to_string(missing) + " missing, " +
                                             std::to_string(repeated) +
                                             " repeated; first: " + first});
  }
}

void CheckMemoryFlat(const std::string& process, const std::vector<long>& samples_kb,
                     long allowance_kb, std::vector<chaos::Violation>& violations) {
  if (samples_kb.size() < 2) return;
  // Splits the samples into two halves and compares their peaks; with 5 samples the first half
  // holds 2 and the second 3. Peaks of 10000 and 12100 kB with a 2048 kB allowance fail, since
  // 12100 > 12048.
  const auto middle = samples_kb.begin() + static_cast<std::ptrdiff_t>(samples_kb.size() / 2);
  const long first = *std::max_element(samples_kb.begin(), middle);
  const long second = *std::max_element(middle, samples_kb.end());
  if (second > first + allowance_kb) {
    violations.push_back({"memory", process + ": VmRSS rose from " + std::to_string(first) +
                                        " kB to " + std::to_string(second) +
                                        " kB in the quiet phase (allowed " +
                                        std::to_string(allowance_kb) + " kB)"});
  }
}

bool MachineStallExplains(const std::vector<chaos::Violation>& violations, int64_t stall_us,
                          int64_t timing_excess_us, int64_t delay_allowance_us) {
  const bool timing_only =
      std::all_of(violations.begin(), violations.end(), [](const chaos::Violation& violation) {
        return violation.invariant == "sync-spread" || violation.invariant == "page-freshness" ||
               violation.invariant == "page-jump";
      });
  // True only when there are violations, all of them timing ones, and the stall both exceeds the
  // delay allowance and covers the excess. A 40000 us stall with a 25000 us allowance explains an
  // excess of up to 40000 us.
  return !violations.empty() && timing_only && stall_us > delay_allowance_us &&
         timing_excess_us <= stall_us;
}

std::optional<std::string> SanitizerReport(const std::string& error_output) {
  for (const char* marker :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "runtime error:", "ERROR: ThreadSanitizer"}) {
    const size_t at = error_output.find(marker);
    if (at == std::string::npos) continue;
    const size_t start = error_output.rfind('\n', at);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    // Markers are tried in list order, so the first marker found wins even if another appears
    // earlier in the text. The whole line holding it is returned, running to the end of the text
    // when no newline follows.
    return error_output.substr(begin, error_output.find('\n', at) - begin);
  }
  return std::nullopt;
}

}  // namespace lab_chaos
