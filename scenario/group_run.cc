/*
 * Drives a simulated LAN whose devices start at their own times, applies fault timelines to it,
 * and keeps the records it gathers bounded. RunUntil starts each due device at its start time,
 * earliest first, and runs the LAN there in slices of record_clearing_us, clearing records after
 * each slice. Schedule checks every address of a timeline, then sets or schedules wire windows and
 * partitions on the LAN. It schedules faults for devices already started and stores all device
 * faults so that StartDevice schedules them for devices that start later. started_ and pages_ are
 * indexed like devices_, and a null entry marks a device not yet started.
 */
#include "scenario/group_run.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace scenario {
namespace {

constexpr size_t kNoDevice = static_cast<size_t>(-1);

sim::LanOptions LanOptionsOf(const GroupRunSettings& settings) {
  sim::LanOptions options;
  options.seed = settings.seed;
  // Full records are kept when a sink or keep_records needs them; otherwise the trace keeps only
  // its digest.
  options.trace_mode = settings.trace_sink || settings.keep_records ? sim::Trace::Mode::kRecord
                                                                    : sim::Trace::Mode::kDigestOnly;
  return options;
}

template <typename Fault>
void Append(std::vector<Fault>& to, const std::vector<Fault>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

GroupRun::GroupRun(std::vector<DeviceSetup> devices, GroupRunSettings settings)
    : devices_(std::move(devices)),
      settings_(std::move(settings)),
      world_(LanOptionsOf(settings_)),
      started_(devices_.size(), nullptr),
      pages_(devices_.size()) {
  world_.lan().trace().SetDatagramObserver(settings_.datagram_observer);
  std::set<std::string> seen;
  for (const auto& device : devices_) {
    // Every device address must parse as IPv4 and appear once, or construction throws.
    if (!sim::ParseIpv4(device.address) || !seen.insert(device.address).second) {
      throw std::invalid_argument("scenario::GroupRun: unusable or repeated address " +
                                  device.address);
    }
  }
}

GroupRun::~GroupRun() {
  // The pages let go of their devices before the devices go with the world.
  pages_.clear();
}

std::vector<std::string> GroupRun::addresses() const {
  std::vector<std::string> out;
  for (const auto& device : devices_) out.push_back(device.address);
  return out;
}

size_t GroupRun::IndexOf(const std::string& address) const {
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].address == address) return i;
  }
  throw std::invalid_argument("scenario::GroupRun: " + address + " is no device of the run");
}

void GroupRun::CheckAddresses(const FaultTimeline& timeline) const {
  // Before anything is scheduled, so that a bad timeline schedules nothing.
  for (const auto& partition : timeline.partitions) {
    for (const auto& address : partition.side_a) IndexOf(address);
    for (const auto& address : partition.side_b) IndexOf(address);
  }
  for (const auto& restart : timeline.restarts) IndexOf(restart.address);
  for (const auto& step : timeline.clock_steps) IndexOf(step.address);
  for (const auto& refusal : timeline.refusals) IndexOf(refusal.address);
}

std::vector<uint32_t> GroupRun::AddressesOf(const std::vector<std::string>& side) {
  std::vector<uint32_t> out;
  // Every address here was parsed in the constructor or passed IndexOf, so the parse always yields
  // a value.
  for (const auto& address : side) out.push_back(*sim::ParseIpv4(address));
  return out;
}

void GroupRun::StartDevicesDueNow() {
  // Running to now runs nothing: it only starts what is due.
  RunUntil(now_us());
}

void GroupRun::Schedule(const FaultTimeline& timeline) {
  CheckAddresses(timeline);

  sim::Lan& lan = world_.lan();
  for (const auto& window : timeline.wire) {
    // Windows already due are applied at once in timeline order, so the last of them wins.
    if (window.from_us <= now_us()) {
      lan.faults() = window.faults;
    } else {
      lan.scheduler().At(window.from_us, [&lan, faults = window.faults] { lan.faults() = faults; });
    }
  }
  for (const auto& partition : timeline.partitions) {
    lan.scheduler().At(partition.from_us,
                       [&lan, side_a = AddressesOf(partition.side_a),
                        side_b = AddressesOf(OtherSide(partition, addresses())),
                        heal_us = partition.heal_us, note = settings_.partition_note] {
                         lan.PartitionByAddress(side_a, side_b, heal_us, note);
                       });
  }
  // The started devices' faults kind by kind, in the timeline's order; the
  // others' wait for their device.
  for (const auto& restart : timeline.restarts) {
    if (Device* device = started_[IndexOf(restart.address)]) ScheduleFault(*device, restart);
  }
  for (const auto& step : timeline.clock_steps) {
    if (Device* device = started_[IndexOf(step.address)]) ScheduleFault(*device, step);
  }
  for (const auto& refusal : timeline.refusals) {
    if (Device* device = started_[IndexOf(refusal.address)]) ScheduleFault(*device, refusal);
  }
  // Stored after scheduling, so a device started later schedules every stored fault of its own in
  // StartDevice, while a device started earlier got them above.
  Append(device_faults_.restarts, timeline.restarts);
  Append(device_faults_.clock_steps, timeline.clock_steps);
  Append(device_faults_.refusals, timeline.refusals);
}

void GroupRun::RunUntil(int64_t time_us) {
  // Each due device starts in turn, and a device whose start_us is past time_us waits for a later
  // call.
  for (size_t next = NextDeviceToStart(); next != kNoDevice && devices_[next].start_us <= time_us;
       next = NextDeviceToStart()) {
    // Runs the LAN to the start time first, so the device joins at exactly its start_us.
    RunClearingRecords(devices_[next].start_us);
    StartDevice(next);
  }
  RunClearingRecords(time_us);
}

void GroupRun::ClearRecords() {
  sim::Trace& trace = world_.lan().trace();
  // Without keep_records, the pages' posts are dropped after each slice.
  if (!settings_.keep_records) {
    for (Device* device : started_) {
      if (device) device->page().Clear();
    }
  }
  const auto& events = trace.events();
  if (settings_.trace_sink) {
    // Each event reaches the sink once: with keep_records, events_handed_over_ marks how far it
    // got; otherwise the events are cleared after being handed over.
    for (size_t i = events_handed_over_; i < events.size(); ++i) settings_.trace_sink(events[i]);
  }
  if (settings_.keep_records) {
    events_handed_over_ = events.size();
  } else {
    trace.ClearEvents();
  }
}

void GroupRun::ForgetSamplesBefore(int64_t time_us) {
  for (auto& page : pages_) {
    if (page) page->ForgetSamplesBefore(time_us);
  }
}

int64_t GroupRun::RecordBytes() const {
  size_t bytes = 0;
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (!started_[i]) continue;
    // Counts capacity rather than size, so reserved but unused memory is included.
    bytes += pages_[i]->samples().capacity() * sizeof(PositionSample);
    bytes += pages_[i]->role_events().capacity() * sizeof(RoleEvent);
    bytes += started_[i]->page().posted().capacity() * sizeof(sim::PostedValue);
  }
  bytes += world_.lan().trace().events().capacity() * sizeof(sim::TraceEvent);
  return static_cast<int64_t>(bytes);
}

size_t GroupRun::NextDeviceToStart() const {
  size_t best = kNoDevice;
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (started_[i]) continue;
    // The strict comparison keeps the lowest index when start times tie.
    if (best == kNoDevice || devices_[i].start_us < devices_[best].start_us) best = i;
  }
  return best;
}

void GroupRun::StartDevice(size_t index) {
  const DeviceSetup& setup = devices_[index];
  sim::HostOptions host;
  host.address = setup.address;
  host.clock_offset_us = setup.clock_offset_us;
  host.clock_drift_ppm = setup.clock_drift_ppm;
  Device& device = world_.AddDevice(host, ModuleKind::kPacewire);
  started_[index] = &device;
  // Without keep_records nobody reads the raw posts: the reference page sees each one.
  device.page().set_keep_posted(settings_.keep_records);
  // The reference page exists before the device's faults are scheduled.
  pages_[index] = std::make_unique<ReferencePage>(device, setup.sync_id, setup.schedule_ms);
  // Its own faults, device by device as they start.
  for (const auto& restart : device_faults_.restarts) {
    if (restart.address == setup.address) ScheduleFault(device, restart);
  }
  for (const auto& step : device_faults_.clock_steps) {
    if (step.address == setup.address) ScheduleFault(device, step);
  }
  for (const auto& refusal : device_faults_.refusals) {
    if (refusal.address == setup.address) ScheduleFault(device, refusal);
  }
}

void GroupRun::ScheduleFault(Device& device, const RestartFault& restart) {
  device.host().RestartAt(restart.at_us, restart.down_us);
}

void GroupRun::ScheduleFault(Device& device, const ClockStepFault& step) {
  device.host().StepClockAt(step.at_us, step.delta_us);
}

void GroupRun::ScheduleFault(Device& device, const RefusalFault& refusal) {
  // The refusal is copied into the task and the host is held by reference; the injection is only
  // armed when at_us comes.
  world_.lan().scheduler().At(refusal.at_us, [&host = device.host(), refusal] {
    InjectionFor(host.faults(), refusal.operation)
        .FailAfter(refusal.successes, refusal.count, refusal.code);
  });
}

void GroupRun::RunClearingRecords(int64_t time_us) {
  sim::Lan& lan = world_.lan();
  while (lan.now_us() < time_us) {
    // With record_clearing_us 100000, a run from 0 to 250000 stops at 100000, 200000 and 250000,
    // clearing records after each stop.
    lan.RunUntil(std::min(time_us, lan.now_us() + settings_.record_clearing_us));
    ClearRecords();
  }
}

}  // namespace scenario
