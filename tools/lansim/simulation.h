// One simulator run: lansim's scenario as a scenario::GroupRun (its devices
// numbered in group order, their clocks drawn from the seed, its faults on one
// timeline), the datagram counts seen by the LAN's trace as it goes, and the
// load of the run's second half (datagrams, page messages, broadcasts).
//
// The trace keeps only its digest unless something reads its events:
// keep_trace_events keeps them for a test to read, and trace_sink sees each
// one before it is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/sim/sim.h"
#include "scenario/group_run.h"
#include "scenario/reference_page.h"
#include "tools/lansim/scenario_options.h"

namespace lansim {

struct SimulationSettings {
  bool keep_trace_events = false;
  std::function<void(const sim::TraceEvent&)> trace_sink;
};

// Datagrams of one device as the trace tells them.
struct DeviceTraffic {
  uint64_t sent = 0;
  uint64_t received = 0;  // reached one of its sockets
  // Datagrams on their way to it that did not arrive, by sim::DropReason.
  std::array<uint64_t, 6> dropped{};
  uint64_t dropped_total() const;
};

// What the run carried from `from_us` to its end, the steady part of a run
// whose devices start together: per device the datagrams that reached it and
// the values its module posted to its page, and every broadcast sent.
struct LoadWindow {
  int64_t from_us = 0;
  std::vector<uint64_t> received;  // by device
  std::vector<uint64_t> posted;    // by device
  uint64_t broadcasts = 0;
  uint64_t broadcast_payload_bytes = 0;
  uint64_t broadcast_frame_bytes = 0;  // see EthernetFrameBytes
};

// The bytes of the Ethernet frame that carries a UDP payload of `payload`
// bytes over IPv4: UDP header 8, IPv4 header 20 (no options), Ethernet header
// 14 and frame check sequence 4, padded to the 64-byte minimum frame. The
// preamble and the gap between frames (20 byte times) are not counted.
uint64_t EthernetFrameBytes(uint64_t payload);

// Something the scenario did to the LAN, for the report and the plot.
struct ScenarioMark {
  enum class Kind { kPartition, kRestart, kClockStep };
  Kind kind;
  int64_t from_us;
  int64_t until_us;  // partition: heal; restart: back up; clock step: from_us
  std::string text;  // "1,2,3 | 4,5,6", "10.0.0.3", "10.0.0.2 -500 ms"
};

class Simulation {
 public:
  explicit Simulation(ScenarioOptions options, SimulationSettings settings = {});
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Called after each step of the run with the virtual time reached.
  using Progress = std::function<void(int64_t now_us, int64_t end_us)>;
  // Runs the whole scenario; call once.
  void Run(const Progress& progress = {});

  const ScenarioOptions& options() const { return options_; }
  sim::Lan& lan() { return run_->lan(); }
  int64_t now_us() const { return run_->now_us(); }

  size_t device_count() const { return run_->device_count(); }
  const scenario::ReferencePage& page(size_t device) const { return *run_->page(device); }
  size_t group_of(size_t device) const { return group_of_[device]; }
  const DeviceTraffic& traffic(size_t device) const { return traffic_[device]; }
  // Datagram sends whose source was no device (none in these scenarios).
  uint64_t unattributed_events() const { return unattributed_; }
  const std::vector<ScenarioMark>& marks() const { return marks_; }
  // The load from half-way through the run to where it has reached.
  LoadWindow load() const;
  // Each device's drawn clock drift (ppm) and offset (us).
  double drift_ppm(size_t device) const { return run_->device(device).clock_drift_ppm; }
  int64_t clock_offset_us(size_t device) const { return run_->device(device).clock_offset_us; }

 private:
  // The devices in group order, with their drawn clocks; notes their groups.
  std::vector<scenario::DeviceSetup> Devices();
  scenario::FaultTimeline Timeline() const;
  void MarkFaults();
  void Count(const sim::TraceEvent& event);
  void StartLoadWindow();
  uint64_t PostedBy(size_t device) const;
  size_t DeviceAt(uint32_t address) const;

  ScenarioOptions options_;
  SimulationSettings settings_;
  std::vector<size_t> group_of_;
  std::unordered_map<uint32_t, size_t> device_at_;  // by address
  std::vector<DeviceTraffic> traffic_;
  std::vector<ScenarioMark> marks_;
  uint64_t unattributed_ = 0;
  // Counts since the run began; the load window subtracts those at its start.
  uint64_t broadcasts_ = 0;
  uint64_t broadcast_payload_bytes_ = 0;
  uint64_t broadcast_frame_bytes_ = 0;
  LoadWindow window_start_;
  bool ran_ = false;
  // Last, so that it goes first: its trace sink counts into the members above.
  std::unique_ptr<scenario::GroupRun> run_;
};

}  // namespace lansim
