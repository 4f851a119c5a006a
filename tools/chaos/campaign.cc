/*
 * Folds each seed's chaos report into campaign totals, and renders single seeds and totals as text
 * and JSON, for both the ordinary campaign and churn runs. CampaignSummary::Add and
 * ChurnSummary::Add are called once per report. They only add to counts, keep maxima and minima,
 * and collect failing seeds in arrival order. The text and JSON functions only read a report or
 * summary. Every failing seed is printed with a replay command built from its seed and the
 * campaign options, so it can be rerun alone.
 */
#include "tools/chaos/campaign.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/sim/lan.h"
#include "tools/chaos/duration_text.h"

namespace chaos {
namespace {

// Prefixes every line with the indent and ends each one with a newline. A trailing newline in the
// text adds no extra line, and empty text gives empty output. Example: "a\nb" with "  | " becomes
// "  | a\n  | b\n", and "a\n\nb" keeps its blank line as "  | \n".
std::string Indented(const std::string& text, const std::string& indent) {
  std::string out;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    const size_t stop = end == std::string::npos ? text.size() : end;
    out += indent + text.substr(begin, stop - begin) + "\n";
    begin = stop + 1;
  }
  return out;
}

// Returns true only when the group ended with a parent and some member's last address number is
// higher than the parent's. A group with no parent at the end counts as false.
bool LedBelowHighest(const GroupReport& group) {
  if (!group.election.parent_at_end) return false;
  const int parent = LastAddressNumber(group.addresses[*group.election.parent_at_end]);
  return std::any_of(
      group.addresses.begin(), group.addresses.end(),
      [&](const std::string& address) { return LastAddressNumber(address) > parent; });
}

// "partition 12, refusals 3"
std::string ReasonsText(const std::map<std::string, uint64_t>& counts) {
  // Map iteration lists reasons in sorted key order, and an empty map yields "none".
  std::string text;
  for (const auto& [reason, count] : counts) {
    text += (text.empty() ? "" : ", ") + reason + " " + std::to_string(count);
  }
  return text.empty() ? "none" : text;
}

}  // namespace

void CampaignSummary::Add(const RunReport& report) {
  // Every report counts as a seed, and its virtual time is the plan's end time.
  ++seeds_run;
  virtual_us += report.plan.end_us();
  if (!report.ok()) failed_seeds.push_back(report.plan.seed);
  for (const auto& violation : report.violations) ++violations_by_invariant[violation.invariant];
  // Each group counts once, whether or not its spread was checked.
  for (const auto& group : report.groups) {
    ++groups;
    if (LedBelowHighest(group)) ++groups_led_below_highest;
    fault_windows_judged += group.fault_jumps.judged;
    fault_windows_skipped += group.fault_jumps.skipped;
    for (const auto& [reason, count] : group.fault_jumps.skipped_by_reason) {
      fault_windows_skipped_by_reason[reason] += count;
    }
    // Jumps are kept signed in the report, so their magnitude is taken before the maximum.
    largest_fault_jump_us =
        std::max<int64_t>(largest_fault_jump_us, std::llabs(group.fault_jumps.largest_jump_us));
    largest_fault_jump_share = std::max(largest_fault_jump_share, group.fault_jumps.largest_share);
    // Settling is measured from Q. The slack is the bound minus the settling instant, so a group
    // that settled after its bound gives a negative slack.
    const int64_t settling = group.election.settled_us - group.bounds.quiet_from_us;
    longest_settling_us = std::max(longest_settling_us, settling);
    smallest_settling_slack_us = std::min(
        smallest_settling_slack_us, group.bounds.one_parent_by_us - group.election.settled_us);
    // A group whose spread was not checked still contributes the election and fault-window figures
    // above, but none of the spread, silence or page-jump maxima below.
    if (!group.spread_checked) continue;
    largest_spread_us = std::max(largest_spread_us, group.spread.max_spread_us);
    // The share is a fraction of the group's own limit. For example, a 3 ms spread against a 6.02
    // ms limit gives about 0.498.
    largest_spread_share =
        std::max(largest_spread_share, static_cast<double>(group.spread.max_spread_us) /
                                           static_cast<double>(group.bounds.spread_limit_us));
    largest_spread_near_wrap_us =
        std::max(largest_spread_near_wrap_us, group.spread.max_spread_near_wrap_us);
    longest_silence_us = std::max(longest_silence_us, group.spread.longest_silence_us);
    const int64_t jump_us = std::llabs(group.jumps.largest_jump_us);
    largest_jump_us = std::max(largest_jump_us, jump_us);
    largest_jump_share =
        std::max(largest_jump_share,
                 static_cast<double>(jump_us) / static_cast<double>(group.bounds.spread_limit_us));
  }
  // Growth is measured between the early and late memory probes of one run and can be negative.
  // Both pending counts are converted to signed 64-bit before subtracting, so a shrinking queue
  // also gives a negative value.
  largest_heap_growth =
      std::max(largest_heap_growth, report.late_memory.heap_bytes - report.early_memory.heap_bytes);
  largest_pending_growth = std::max(largest_pending_growth,
                                    static_cast<int64_t>(report.late_memory.pending_actions) -
                                        static_cast<int64_t>(report.early_memory.pending_actions));
}

std::string SeedReportText(const RunReport& report, const CampaignOptions& options,
                           bool with_plan) {
  // "ok   " is padded to the width of "FAIL ", so seed numbers line up across runs.
  std::string text =
      (report.ok() ? "ok   seed " : "FAIL seed ") + sim::FormatSeed(report.plan.seed);
  // The text " (trace digest ", 16 hex digits, ")" and the terminator need 33 bytes, which fits in
  // 40.
  char digest[40];
  std::snprintf(digest, sizeof digest, " (trace digest %016llx)",
                static_cast<unsigned long long>(report.trace_digest));
  text += digest;
  // A passing seed ends its first line here, while a failing one appends its violation count.
  text += report.ok() ? "\n" : ": " + std::to_string(report.violations.size()) + " violation(s)\n";
  for (const auto& violation : report.violations) {
    text += "  " + violation.invariant + ": " + violation.detail + "\n";
  }
  if (!report.ok()) text += "  replay: " + ReplayCommand(report.plan.seed, options) + "\n";
  // The plan and the per-group block are written when asked for, and always for a failed seed.
  // Each of their lines starts with "  | ".
  if (with_plan || !report.ok()) {
    text += Indented(DescribePlan(report.plan), "  | ");
    for (size_t group = 0; group < report.groups.size(); ++group) {
      const GroupReport& g = report.groups[group];
      std::string parent = "none";
      // parent_at_end is an optional index into the group's addresses.
      if (g.election.parent_at_end) parent = g.addresses[*g.election.parent_at_end];
      text += "  | group " + std::to_string(group) + ": " + DescribeBounds(g.bounds) + "\n";
      text += "  |   parent at the end " + parent + ", settled at Q + " +
              SecondsText(g.election.settled_us - g.bounds.quiet_from_us) + ", spread max " +
              MillisecondsText(g.spread.max_spread_us) + " (near wraps " +
              MillisecondsText(g.spread.max_spread_near_wrap_us) + "), longest silence " +
              MillisecondsText(g.spread.longest_silence_us) + ", largest page jump " +
              MillisecondsText(g.jumps.largest_jump_us) + "\n";
      text += "  |   around restarts and clock steps: " + std::to_string(g.fault_jumps.judged) +
              " judged, " + std::to_string(g.fault_jumps.skipped) + " skipped; largest page jump " +
              MillisecondsText(g.fault_jumps.largest_jump_us) + "\n";
    }
  }
  return text;
}

std::string SummaryText(const CampaignSummary& summary, const CampaignOptions& options) {
  // The header is followed by one line per invariant, in the map's key order.
  std::string text = "pacewire-chaos: " + std::to_string(summary.seeds_run) + " seed(s) from " +
                     sim::FormatSeed(options.first_seed) + ", " +
                     std::to_string(summary.failed_seeds.size()) + " failed, " +
                     SecondsText(summary.virtual_us) + " virtual\n";
  for (const auto& [invariant, count] : summary.violations_by_invariant) {
    text += "  " + invariant + ": " + std::to_string(count) + " violation(s)\n";
  }
  // With no groups, the election, spread, jump and memory lines are left out entirely.
  if (summary.groups == 0) return text;
  text += "  election: settled at most Q + " + SecondsText(summary.longest_settling_us) +
          " after the faults; smallest slack to the bound " +
          SecondsText(summary.smallest_settling_slack_us) + "\n";
  text += "  parent order: " + std::to_string(summary.groups_led_below_highest) + " of " +
          std::to_string(summary.groups) +
          " groups ended led by a device below the group's highest address (allowed)\n";
  // One buffer is reused for all three percentages. "%.0f%%" rounds, so a share of 0.498 prints as
  // "50%".
  char share[32];
  std::snprintf(share, sizeof share, "%.0f%%", summary.largest_spread_share * 100);
  text += "  spread: at most " + MillisecondsText(summary.largest_spread_us) + " (" + share +
          " of its limit), near pass wraps " +
          MillisecondsText(summary.largest_spread_near_wrap_us) + "; longest silence of a page " +
          MillisecondsText(summary.longest_silence_us) + "\n";
  std::snprintf(share, sizeof share, "%.0f%%", summary.largest_jump_share * 100);
  text += "  page jumps: at most " + MillisecondsText(summary.largest_jump_us) + " (" + share +
          " of the spread limit)\n";
  std::snprintf(share, sizeof share, "%.0f%%", summary.largest_fault_jump_share * 100);
  text += "  page jumps around restarts and clock steps: " +
          std::to_string(summary.fault_windows_judged) + " judged, " +
          std::to_string(summary.fault_windows_skipped) + " skipped (" +
          ReasonsText(summary.fault_windows_skipped_by_reason) + "); at most " +
          MillisecondsText(summary.largest_fault_jump_us) + " (" + share + " of its limit)\n";
  text += "  memory: heap grew at most " + std::to_string(summary.largest_heap_growth) +
          " bytes, scheduler queue at most " + std::to_string(summary.largest_pending_growth) +
          " actions, from a third into the quiet phase to its end\n";
  // Replay commands come last, one per failed seed in the order the seeds were added.
  for (const uint64_t seed : summary.failed_seeds) {
    text += "  replay: " + ReplayCommand(seed, options) + "\n";
  }
  return text;
}

nlohmann::json SeedJson(const RunReport& report, const CampaignOptions& options) {
  // Heap growth is signed and may be negative. The replay command and plan text are added only for
  // failing seeds.
  nlohmann::json seed = {
      {"seed", sim::FormatSeed(report.plan.seed)},
      {"ok", report.ok()},
      {"devices", report.plan.devices.size()},
      {"trace_digest", report.trace_digest},
      {"heap_growth_bytes", report.late_memory.heap_bytes - report.early_memory.heap_bytes}};
  nlohmann::json violations = nlohmann::json::array();
  for (const auto& violation : report.violations) {
    violations.push_back({{"invariant", violation.invariant}, {"detail", violation.detail}});
  }
  seed["violations"] = violations;
  if (!report.ok()) {
    seed["replay"] = ReplayCommand(report.plan.seed, options);
    seed["plan"] = DescribePlan(report.plan);
  }
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& group : report.groups) {
    // All times are offsets in microseconds. Settling and its bound are relative to Q, so the two
    // can be compared directly.
    nlohmann::json entry = {
        {"sync_id", group.sync_id},
        {"addresses", group.addresses},
        {"settled_after_quiet_us", group.election.settled_us - group.bounds.quiet_from_us},
        {"one_parent_bound_after_quiet_us",
         group.bounds.one_parent_by_us - group.bounds.quiet_from_us},
        {"spread_limit_us", group.bounds.spread_limit_us},
        {"max_spread_us", group.spread.max_spread_us},
        {"max_spread_near_wrap_us", group.spread.max_spread_near_wrap_us},
        {"longest_silence_us", group.spread.longest_silence_us},
        {"largest_jump_us", group.jumps.largest_jump_us},
        {"fault_windows_judged", group.fault_jumps.judged},
        {"fault_windows_skipped", group.fault_jumps.skipped},
        {"largest_fault_jump_us", group.fault_jumps.largest_jump_us}};
    // A group without a final parent gets JSON null, so every group entry has the same keys.
    entry["parent"] = group.election.parent_at_end
                          ? nlohmann::json(group.addresses[*group.election.parent_at_end])
                          : nlohmann::json(nullptr);
    groups.push_back(entry);
  }
  seed["groups"] = groups;
  return seed;
}

namespace {

// The failing seeds of a campaign, each with the command that replays it.
nlohmann::json FailedSeedsJson(const std::vector<uint64_t>& seeds, const CampaignOptions& options) {
  // Both SummaryJson and ChurnSummaryJson use this, so the two modes list failures in the same
  // shape.
  nlohmann::json failed = nlohmann::json::array();
  for (const uint64_t seed : seeds) {
    failed.push_back({{"seed", sim::FormatSeed(seed)}, {"replay", ReplayCommand(seed, options)}});
  }
  return failed;
}

}  // namespace

nlohmann::json SummaryJson(const CampaignSummary& summary, const CampaignOptions& options) {
  // Shares appear here as plain fractions of their limit, whereas the text form prints them as
  // rounded percentages.
  return {{"seeds_run", summary.seeds_run},
          {"first_seed", sim::FormatSeed(options.first_seed)},
          {"failed", FailedSeedsJson(summary.failed_seeds, options)},
          {"violations_by_invariant", summary.violations_by_invariant},
          {"groups", summary.groups},
          {"groups_led_below_highest_address", summary.groups_led_below_highest},
          {"longest_settling_after_quiet_us", summary.longest_settling_us},
          {"smallest_settling_slack_us", summary.smallest_settling_slack_us},
          {"largest_spread_us", summary.largest_spread_us},
          {"largest_spread_share_of_limit", summary.largest_spread_share},
          {"largest_spread_near_wrap_us", summary.largest_spread_near_wrap_us},
          {"longest_silence_us", summary.longest_silence_us},
          {"largest_jump_us", summary.largest_jump_us},
          {"largest_jump_share_of_limit", summary.largest_jump_share},
          {"fault_windows_judged", summary.fault_windows_judged},
          {"fault_windows_skipped", summary.fault_windows_skipped},
          {"fault_windows_skipped_by_reason", summary.fault_windows_skipped_by_reason},
          {"largest_fault_jump_us", summary.largest_fault_jump_us},
          {"largest_fault_jump_share_of_limit", summary.largest_fault_jump_share},
          {"largest_heap_growth_bytes", summary.largest_heap_growth},
          {"largest_pending_growth", summary.largest_pending_growth},
          {"virtual_us", summary.virtual_us}};
}

void ChurnSummary::Add(const ChurnReport& report) {
  // Unlike the ordinary campaign, only counts and the heap-per-restart maximum are kept here.
  ++seeds_run;
  if (!report.ok()) failed_seeds.push_back(report.seed);
  restarts += report.restarts;
  datagrams_delivered += report.datagrams_delivered;
  page_messages += report.page_messages;
  // The growth is divided by the number of restarts between the two heap probes, with integer
  // division truncating toward zero. For example, 10000 bytes over 3 restarts gives 3333. Reports
  // with no restarts between the probes are skipped, which avoids dividing by zero.
  if (report.restarts_between > 0) {
    largest_heap_growth_per_restart = std::max(largest_heap_growth_per_restart,
                                               (report.late_heap_bytes - report.early_heap_bytes) /
                                                   static_cast<int64_t>(report.restarts_between));
  }
}

std::string ChurnReportText(const ChurnReport& report, const CampaignOptions& options) {
  std::string text =
      (report.ok() ? "ok   churn seed " : "FAIL churn seed ") + sim::FormatSeed(report.seed);
  // The heap figure here is the whole growth between probes, not divided per restart as in the
  // summary.
  text += ": " + std::to_string(report.restarts) + " restarts, " +
          std::to_string(report.datagrams_delivered) + " datagrams delivered, " +
          std::to_string(report.page_messages) + " page messages, heap " +
          std::to_string(report.late_heap_bytes - report.early_heap_bytes) + " bytes over " +
          std::to_string(report.restarts_between) + " restarts\n";
  for (const auto& problem : report.problems) text += "  " + problem + "\n";
  if (!report.ok()) text += "  replay: " + ReplayCommand(report.seed, options) + "\n";
  return text;
}

std::string ChurnSummaryText(const ChurnSummary& summary, const CampaignOptions& options) {
  // The allowed figure is only printed next to the largest per-restart growth; nothing is judged
  // here.
  std::string text =
      "pacewire-chaos --churn: " + std::to_string(summary.seeds_run) + " seed(s) from " +
      sim::FormatSeed(options.first_seed) + ", " + std::to_string(summary.failed_seeds.size()) +
      " failed; " + std::to_string(summary.restarts) + " restarts, " +
      std::to_string(summary.datagrams_delivered) + " datagrams delivered, " +
      std::to_string(summary.page_messages) + " page messages; heap growth at most " +
      std::to_string(summary.largest_heap_growth_per_restart) + " bytes per restart (allowed " +
      std::to_string(kHeapPerRestartBytes) + ")\n";
  for (const uint64_t seed : summary.failed_seeds) {
    text += "  replay: " + ReplayCommand(seed, options) + "\n";
  }
  return text;
}

nlohmann::json ChurnJson(const ChurnReport& report, const CampaignOptions& options) {
  // Problems are copied as text lines, and the replay command is added only for a failing seed.
  nlohmann::json entry = {{"seed", sim::FormatSeed(report.seed)},
                          {"ok", report.ok()},
                          {"restarts", report.restarts},
                          {"datagrams_delivered", report.datagrams_delivered},
                          {"page_messages", report.page_messages},
                          {"heap_growth_bytes", report.late_heap_bytes - report.early_heap_bytes},
                          {"restarts_between_heap_probes", report.restarts_between},
                          {"trace_digest", report.trace_digest},
                          {"problems", report.problems}};
  if (!report.ok()) entry["replay"] = ReplayCommand(report.seed, options);
  return entry;
}

nlohmann::json ChurnSummaryJson(const ChurnSummary& summary, const CampaignOptions& options) {
  // These are the churn totals, with the failing seeds in the same shape as the ordinary summary.
  return {{"seeds_run", summary.seeds_run},
          {"first_seed", sim::FormatSeed(options.first_seed)},
          {"failed", FailedSeedsJson(summary.failed_seeds, options)},
          {"restarts", summary.restarts},
          {"datagrams_delivered", summary.datagrams_delivered},
          {"page_messages", summary.page_messages},
          {"largest_heap_growth_per_restart_bytes", summary.largest_heap_growth_per_restart}};
}

}  // namespace chaos
