/*
 * Runs one chaos plan end to end and checks what it leaves behind. RunPlan first rejects a plan
 * whose derivation precondition fails, then derives each group's bounds and builds one GroupRun
 * from the plan's devices. It schedules the LAN's faults and the quiet phase, and runs in two legs
 * with a memory probe after each. The run lives only in an inner scope, so each device's record is
 * copied out by group before it is destroyed. Each group's records then go through the fault-jump,
 * election, spread and jump checks, and the memory growth between the probes is checked last.
 */
#include "tools/chaos/run.h"

#include <algorithm>
#include <numeric>

#include "platform/sim/sim.h"
#include "scenario/group_run.h"
#include "tools/chaos/heap_bytes.h"

namespace chaos {
namespace {

// Devices come out in the plan's order, which RunPlan relies on to map run index i back to
// plan.devices[i]. Each planned.group must be a valid index into plan.groups, since it is used to
// read the group's sync ID and schedule.
std::vector<scenario::DeviceSetup> DevicesOf(const ChaosPlan& plan) {
  std::vector<scenario::DeviceSetup> devices;
  for (const DevicePlan& planned : plan.devices) {
    const GroupPlan& group = plan.groups[planned.group];
    devices.push_back({planned.address, group.sync_id, group.schedule_ms, planned.start_us,
                       planned.clock_offset_us, planned.drift_ppm});
  }
  return devices;
}

// From the quiet phase on only its benign wire is left, and whatever is left
// of the refusals goes.
void ScheduleQuietPhase(scenario::GroupRun& run, const ChaosPlan& plan) {
  sim::Lan& lan = run.lan();
  // The lambda keeps its own copy of the quiet wire, and it replaces the LAN's faults wholesale.
  // Resetting each host to a default FaultPlan clears any host faults still in force at
  // quiet_from_us.
  lan.scheduler().At(plan.quiet_from_us(), [&lan, quiet_wire = plan.quiet_wire] {
    lan.faults() = quiet_wire;
    for (sim::Host* host : lan.hosts()) host->faults() = sim::FaultPlan{};
    lan.Note("quiet phase");
  });
}

int64_t ScheduleTotalMs(const GroupPlan& group) {
  // The schedule's total in milliseconds, e.g. {10000, 10000, 10000} gives 30000. It is passed as
  // the total to the spread and jump checks.
  return std::accumulate(group.schedule_ms.begin(), group.schedule_ms.end(), int64_t{0});
}

void Prefix(std::vector<Violation>& violations, size_t from, const std::string& prefix) {
  // Only violations from index `from` on are touched, so those that earlier groups added keep
  // their own prefix.
  for (size_t i = from; i < violations.size(); ++i) {
    violations[i].detail = prefix + violations[i].detail;
  }
}

}  // namespace

DeviceRecord RecordOf(const scenario::GroupRun& run, size_t device) {
  DeviceRecord record;
  record.address = run.device(device).address;
  // A device with no page keeps only its address, with empty roles and positions.
  if (const scenario::ReferencePage* page = run.page(device)) {
    record.roles = page->role_events();
    record.positions = page->samples();
  }
  return record;
}

MemoryProbe ProbeMemory(scenario::GroupRun& run) {
  // Records are cleared before measuring, and the bytes they still hold are subtracted, so the
  // heap figure leaves out what the run keeps on purpose.
  run.ClearRecords();
  MemoryProbe probe;
  probe.time_us = run.now_us();
  probe.heap_bytes = HeapBytesInUse() - run.RecordBytes();
  probe.pending_actions = run.lan().scheduler().pending();
  return probe;
}

RunReport RunPlan(const ChaosPlan& plan, const RunSettings& settings) {
  RunReport report;
  report.plan = plan;
  // On a failed precondition the report holds the plan and a single "plan" violation, with no
  // groups, so ok() is false.
  if (const std::string why = DerivationPrecondition(plan); !why.empty()) {
    report.violations.push_back({"plan", "the bounds do not apply: " + why});
    return report;
  }
  for (size_t group = 0; group < plan.groups.size(); ++group) {
    GroupReport group_report;
    group_report.sync_id = plan.groups[group].sync_id;
    group_report.bounds = DeriveBounds(plan, group);
    report.groups.push_back(std::move(group_report));
  }
  // The early probe waits until the quiet phase has begun and every group's spread bound has
  // started, and until at least a third of the quiet phase has passed. For example, with quiet
  // from 60 s, a 30 s quiet phase and a spread bound from 65 s: max(65, 60 + 10) = 70 s.
  int64_t latest_bound = plan.quiet_from_us();
  for (const auto& group : report.groups) {
    latest_bound = std::max(latest_bound, group.bounds.spread_from_us);
  }
  const int64_t early_probe_us =
      std::max(latest_bound, plan.quiet_from_us() + plan.quiet_phase_us / 3);

  std::vector<std::vector<DeviceRecord>> records(plan.groups.size());
  {
    scenario::GroupRunSettings run_settings;
    run_settings.seed = plan.seed;
    run_settings.trace_sink = settings.trace_sink;
    run_settings.partition_note = sim::PartitionNote::kHealOnly;
    scenario::GroupRun run(DevicesOf(plan), std::move(run_settings));
    // The LAN's faults come first; each device's own are scheduled as it starts.
    run.Schedule(plan.faults);
    ScheduleQuietPhase(run, plan);
    run.RunUntil(early_probe_us);
    report.early_memory = ProbeMemory(run);
    run.RunUntil(plan.end_us());
    report.late_memory = ProbeMemory(run);
    report.trace_digest = run.lan().trace().digest();
    // Records are grouped by the plan's group index, in device order within each group.
    for (size_t device = 0; device < plan.devices.size(); ++device) {
      records[plan.devices[device].group].push_back(RecordOf(run, device));
    }
  }

  for (size_t group = 0; group < plan.groups.size(); ++group) {
    GroupReport& group_report = report.groups[group];
    const auto& group_records = records[group];
    // Addresses are pushed in the same order as the records, so the election's indices name
    // entries of `addresses`.
    for (const auto& record : group_records) group_report.addresses.push_back(record.address);
    // Marks where this group's violations start, for the prefix below.
    const size_t before = report.violations.size();
    group_report.fault_jumps = CheckFaultPhaseJumps(plan, group, group_records, report.violations);
    group_report.election =
        CheckElection(group_records, group_report.bounds, plan.end_us(), report.violations);
    // The spread and jump checks follow one parent. Without one, spread_checked stays false and
    // those outcomes keep their defaults.
    if (group_report.election.parent_at_end) {
      group_report.spread_checked = true;
      group_report.spread = CheckSpread(group_records, *group_report.election.parent_at_end,
                                        ScheduleTotalMs(plan.groups[group]), group_report.bounds,
                                        plan.end_us(), report.violations);
      group_report.jumps = CheckNoPageJumps(group_records, *group_report.election.parent_at_end,
                                            ScheduleTotalMs(plan.groups[group]),
                                            group_report.bounds, plan.end_us(), report.violations);
    }
    Prefix(report.violations, before,
           "group " + std::to_string(group) + " (sync ID " + std::to_string(group_report.sync_id) +
               "): ");
  }
  // When the early probe is not before the end, both probes fall at the same moment and there is
  // no growth to judge.
  if (early_probe_us < plan.end_us()) {
    CheckMemory(report.early_memory, report.late_memory, settings.memory_allowance,
                report.violations);
  }
  return report;
}

}  // namespace chaos
