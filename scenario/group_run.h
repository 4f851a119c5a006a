// A group run: Pacewire devices on the simulated LAN, each with the reference
// page of its sync group, a fault timeline scheduled in virtual time, and a
// run that advances in steps and drops, after each, the records nobody reads
// any more (the pages' raw posts, the trace's events once handed over), so
// that a long run keeps only what the reference pages keep.
//
// Actions due at the same virtual time run in the order they were scheduled,
// so a run is scheduled in the order its owner calls: devices started by
// StartDevicesDueNow() before Schedule() start before any fault due at 0;
// a device that starts later (its start_us) gets its own faults scheduled as
// it starts. The same calls with the same seed give the same run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "platform/sim/time_units.h"
#include "scenario/fault_timeline.h"
#include "scenario/module_world.h"
#include "scenario/reference_page.h"

namespace scenario {

struct DeviceSetup {
  std::string address;  // "10.0.0.3"
  int32_t sync_id = 1;
  std::vector<int64_t> schedule_ms;  // the page durations its reference page plays
  int64_t start_us = 0;              // its instance's first Init
  int64_t clock_offset_us = 0;
  double clock_drift_ppm = 0;
};

struct GroupRunSettings {
  uint64_t seed = 1;
  // When set, the LAN records every event and the run hands each one over as
  // it goes; without it the trace keeps only its digest.
  std::function<void(const sim::TraceEvent&)> trace_sink;
  // Sees every send, delivery and drop as it happens, with or without a sink.
  sim::Trace::DatagramObserver datagram_observer;
  // Keeps the trace's events and the pages' raw posts for a test to read.
  bool keep_records = false;
  // The longest the run goes without dropping records.
  int64_t record_clearing_us = sim::kSecondUs;
  sim::PartitionNote partition_note = sim::PartitionNote::kSidesAndHeal;
};

class GroupRun {
 public:
  // No device starts yet; addresses must be distinct.
  explicit GroupRun(std::vector<DeviceSetup> devices, GroupRunSettings settings = {});
  // The pages go, then every live instance (on its loop), then the LAN.
  ~GroupRun();
  GroupRun(const GroupRun&) = delete;
  GroupRun& operator=(const GroupRun&) = delete;

  // Starts the devices due by now, earliest first (in the given order at equal times).
  void StartDevicesDueNow();
  // Schedules `timeline`: the wire's windows (one due by now applies at once)
  // and the partitions now; each device's restarts, clock steps and refusals
  // now if it has started, else when it starts. Throws std::invalid_argument
  // for an address that is no device of the run.
  void Schedule(const FaultTimeline& timeline);
  // Runs to `time_us`, starting the devices due on the way.
  void RunUntil(int64_t time_us);
  // Hands the trace's new events to the sink and, unless they are kept, drops
  // them and the pages' raw posts.
  void ClearRecords();
  // Drops what the reference pages learnt before `time_us` (see
  // ReferencePage::ForgetSamplesBefore), for a long run that has judged it.
  void ForgetSamplesBefore(int64_t time_us);
  // Bytes of records the run holds on purpose: the reference pages'
  // histories, and what the pages' posts and the trace take up between two
  // clearings (their containers' capacity).
  int64_t RecordBytes() const;

  sim::Lan& lan() { return world_.lan(); }
  int64_t now_us() const { return world_.now_us(); }
  size_t device_count() const { return devices_.size(); }
  const DeviceSetup& device(size_t index) const { return devices_[index]; }
  std::vector<std::string> addresses() const;
  // The device's reference page; null before the device starts.
  const ReferencePage* page(size_t index) const { return pages_[index].get(); }

 private:
  size_t NextDeviceToStart() const;
  void StartDevice(size_t index);
  void ScheduleFault(Device& device, const RestartFault& restart);
  void ScheduleFault(Device& device, const ClockStepFault& step);
  void ScheduleFault(Device& device, const RefusalFault& refusal);
  void RunClearingRecords(int64_t time_us);
  // Throws std::invalid_argument for an address that is no device of the run.
  size_t IndexOf(const std::string& address) const;
  void CheckAddresses(const FaultTimeline& timeline) const;
  static std::vector<uint32_t> AddressesOf(const std::vector<std::string>& side);

  std::vector<DeviceSetup> devices_;
  GroupRunSettings settings_;
  ModuleWorld world_;
  std::vector<Device*> started_;  // null until the device starts
  std::vector<std::unique_ptr<ReferencePage>> pages_;
  // Device faults scheduled so far: a device that starts later takes its own.
  FaultTimeline device_faults_;
  size_t events_handed_over_ = 0;
};

}  // namespace scenario
