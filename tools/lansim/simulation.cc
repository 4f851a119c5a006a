/*
 * Builds one simulator run from ScenarioOptions and counts what its LAN carries. The constructor
 * checks the device count, lays out the devices with Devices(), maps each address to its device
 * number, starts the devices, schedules the fault timeline and records the fault marks, in that
 * order. Every datagram trace event reaches Count through the run's observer, which adds to
 * per-device and broadcast counters. Run advances the run in kSteps equal slices and snapshots the
 * counters at the start and again half-way, and load() reports the counters minus that snapshot.
 */
#include "tools/lansim/simulation.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace lansim {
namespace {

// Device clocks are drawn from a generator of their own, so that adding a
// device's drift does not change what the network's generator draws.
constexpr uint64_t kClockDrawSalt = 0x9E3779B97F4A7C15ull;
// The run advances in this many steps, reporting its progress after each.
constexpr int64_t kSteps = 100;
// Returned by DeviceAt for an address that is no device's; with at most kMaxDevices devices it is
// never a real index.
constexpr size_t kNoDevice = static_cast<size_t>(-1);

// "1,2,3": device numbers as the command line takes them.
std::string DeviceList(const std::vector<std::string>& side,
                       const std::vector<std::string>& addresses) {
  std::string text;
  for (const auto& address : side) {
    if (!text.empty()) text += ",";
    const auto found = std::find(addresses.begin(), addresses.end(), address);
    text += std::to_string(found - addresses.begin() + 1);
  }
  return text;
}

// Non-negative values get a "+", and negative ones keep the minus from to_string. The integer
// division drops any fraction of a millisecond toward zero, so a step back of less than one
// millisecond prints as "0 ms" with no sign.
std::string SignedMs(int64_t us) {
  std::string text = us >= 0 ? "+" : "";
  text += std::to_string(us / sim::kMillisecondUs);
  text += " ms";
  return text;
}

}  // namespace

// The headers add 46 bytes. A 10-byte payload makes 56 and is padded to 64, and a 100-byte payload
// makes 146.
uint64_t EthernetFrameBytes(uint64_t payload) {
  constexpr uint64_t kUdpHeader = 8, kIpv4Header = 20, kEthernetHeader = 14, kFrameCheck = 4;
  constexpr uint64_t kMinimumFrame = 64;
  return std::max(kMinimumFrame,
                  payload + kUdpHeader + kIpv4Header + kEthernetHeader + kFrameCheck);
}

uint64_t DeviceTraffic::dropped_total() const {
  // The uint64_t{0} start keeps the sum in 64 bits.
  return std::accumulate(dropped.begin(), dropped.end(), uint64_t{0});
}

Simulation::Simulation(ScenarioOptions options, SimulationSettings settings)
    : options_(std::move(options)), settings_(std::move(settings)) {
  // This throws before anything is built. device_count() sums the group sizes, so an empty group
  // list fails here.
  if (options_.device_count() == 0 || options_.device_count() > kMaxDevices) {
    throw std::invalid_argument("lansim::Simulation: 1 to " + std::to_string(kMaxDevices) +
                                " devices");
  }
  scenario::GroupRunSettings run;
  run.seed = options_.seed;
  run.keep_records = settings_.keep_trace_events;
  // The events are recorded only for a sink or a test; the counts need neither.
  run.trace_sink = settings_.trace_sink;
  // The observer sees every datagram event whether or not records are kept, so the counts do not
  // depend on keep_trace_events.
  run.datagram_observer = [this](const sim::TraceEvent& event) { Count(event); };
  std::vector<scenario::DeviceSetup> devices = Devices();
  for (size_t device = 0; device < devices.size(); ++device) {
    // Trace events carry numeric addresses, so the map is keyed by the parsed form of each address
    // DeviceAddresses produced.
    device_at_[*sim::ParseIpv4(devices[device].address)] = device;
  }
  run_ = std::make_unique<scenario::GroupRun>(std::move(devices), std::move(run));
  // traffic_ must be sized before any event can reach Count, which indexes it by device number.
  traffic_.resize(run_->device_count());
  // The devices start before the faults are scheduled: a fault due at 0
  // comes after their start.
  run_->StartDevicesDueNow();
  // MarkFaults reads options_.faults and not this timeline, so the base wire window does not
  // appear as a mark.
  run_->Schedule(Timeline());
  MarkFaults();
}

Simulation::~Simulation() = default;

std::vector<scenario::DeviceSetup> Simulation::Devices() {
  // XOR-ing the seed with the salt gives a separate stream. The same seed then yields the same
  // clocks, drawn drift then offset for each device in group order.
  sim::Random clock_draws(options_.seed ^ kClockDrawSalt);
  const std::vector<std::string> addresses = options_.addresses();
  std::vector<scenario::DeviceSetup> devices;
  for (size_t group = 0; group < options_.groups.size(); ++group) {
    const GroupOptions& group_options = options_.groups[group];
    for (size_t member = 0; member < group_options.devices; ++member) {
      scenario::DeviceSetup device;
      // devices.size() is the running device number across all groups, which matches the order of
      // DeviceAddresses.
      device.address = addresses[devices.size()];
      device.sync_id = group_options.sync_id;
      device.schedule_ms = options_.schedule_ms;
      // A draw is mapped to a factor around zero. With drift_ppm 50, a draw of 0.25 gives (0.5 -
      // 1) * 50 = -25 ppm.
      device.clock_drift_ppm = (clock_draws.NextDouble() * 2 - 1) * options_.drift_ppm;
      device.clock_offset_us =
          clock_draws.UniformInt(-options_.clock_offset_us, options_.clock_offset_us);
      devices.push_back(std::move(device));
      // Pushed in step with devices, so group_of_[k] is device k's group index.
      group_of_.push_back(group);
    }
  }
  return devices;
}

scenario::FaultTimeline Simulation::Timeline() const {
  scenario::FaultTimeline timeline = options_.faults;
  sim::NetworkFaults wire;
  wire.one_way_delay_min_us = options_.delay_us;
  wire.one_way_delay_mean_us = options_.delay_us;
  wire.jitter_us = options_.jitter_us;
  wire.loss_probability = options_.loss;
  wire.duplicate_probability = options_.duplicate;
  wire.reorder_probability = options_.reorder;
  // The configured wire is inserted first, from time 0, so any wire windows in the faults come
  // after it. The minimum and mean delays are equal, leaving jitter as the only spread.
  timeline.wire.insert(timeline.wire.begin(), scenario::WireWindow{0, wire});
  return timeline;
}

void Simulation::MarkFaults() {
  const scenario::FaultTimeline& faults = options_.faults;
  const std::vector<std::string> addresses = run_->addresses();
  for (const auto& partition : faults.partitions) {
    // Side b's numbers come from the addresses scenario::OtherSide gives for this partition.
    marks_.push_back({ScenarioMark::Kind::kPartition, partition.from_us, partition.heal_us,
                      DeviceList(partition.side_a, addresses) + " | " +
                          DeviceList(scenario::OtherSide(partition, addresses), addresses)});
  }
  for (const auto& restart : faults.restarts) {
    marks_.push_back({ScenarioMark::Kind::kRestart, restart.at_us, restart.at_us + restart.down_us,
                      restart.address});
  }
  for (const auto& step : faults.clock_steps) {
    // A clock step is an instant, so until_us equals from_us.
    marks_.push_back({ScenarioMark::Kind::kClockStep, step.at_us, step.at_us,
                      step.address + " " + SignedMs(step.delta_us)});
  }
  // The stable sort keeps partitions before restarts before clock steps among marks that start at
  // the same time.
  std::stable_sort(marks_.begin(), marks_.end(), [](const ScenarioMark& a, const ScenarioMark& b) {
    return a.from_us < b.from_us;
  });
}

void Simulation::Run(const Progress& progress) {
  // ran_ is set before running, so a run that throws part-way still refuses a second call.
  if (ran_) throw std::logic_error("lansim::Simulation::Run: runs once");
  ran_ = true;
  const int64_t end_us = options_.duration_us;
  // This first snapshot holds a full set of per-device entries, so load() has something to
  // subtract from before half-way.
  StartLoadWindow();  // at 0, for a run that stops early
  for (int64_t step = 1; step <= kSteps; ++step) {
    // Step 51 starts once step 50 has reached end_us * 50 / 100, which is half the duration: 30 s
    // of a 60 s run.
    if (step == kSteps / 2 + 1) StartLoadWindow();
    // The multiplication comes before the division, so the last step reaches end_us exactly.
    run_->RunUntil(end_us * step / kSteps);
    if (progress) progress(now_us(), end_us);
  }
}

size_t Simulation::DeviceAt(uint32_t address) const {
  const auto found = device_at_.find(address);
  return found == device_at_.end() ? kNoDevice : found->second;
}

// Sends are charged to their source, and deliveries and drops to their destination. Any other
// event kind returns before the unattributed check. Broadcast totals grow for every broadcast
// send, known sender or not. dropped.at() throws for a reason index of 6 or more.
void Simulation::Count(const sim::TraceEvent& event) {
  size_t device = kNoDevice;
  switch (event.kind) {
    case sim::TraceKind::kSend:
      device = DeviceAt(event.from_address);
      if (device != kNoDevice) ++traffic_[device].sent;
      if (sim::IsBroadcastFrom(event.from_address, event.to_address)) {
        ++broadcasts_;
        broadcast_payload_bytes_ += static_cast<uint64_t>(event.size);
        broadcast_frame_bytes_ += EthernetFrameBytes(static_cast<uint64_t>(event.size));
      }
      break;
    case sim::TraceKind::kDeliver:
      device = DeviceAt(event.to_address);
      if (device != kNoDevice) ++traffic_[device].received;
      break;
    case sim::TraceKind::kDrop:
      device = DeviceAt(event.to_address);
      if (device != kNoDevice) ++traffic_[device].dropped.at(static_cast<size_t>(event.reason));
      break;
    default:
      return;
  }
  if (device == kNoDevice) ++unattributed_;
}

uint64_t Simulation::PostedBy(size_t device) const {
  // Looks up the host by the device's address. When no host is found, it counts 0 posted.
  sim::Host* host = run_->lan().FindHost(run_->device(device).address);
  return host ? host->page().posted_count() : 0;
}

// Records the counters as they stand now. load() reports its values relative to this snapshot.
void Simulation::StartLoadWindow() {
  window_start_.from_us = now_us();
  window_start_.received.clear();
  window_start_.posted.clear();
  for (size_t device = 0; device < device_count(); ++device) {
    window_start_.received.push_back(traffic_[device].received);
    window_start_.posted.push_back(PostedBy(device));
  }
  window_start_.broadcasts = broadcasts_;
  window_start_.broadcast_payload_bytes = broadcast_payload_bytes_;
  window_start_.broadcast_frame_bytes = broadcast_frame_bytes_;
}

// Each field is the counter now minus its value at the last StartLoadWindow.
LoadWindow Simulation::load() const {
  LoadWindow window;
  window.from_us = window_start_.from_us;
  for (size_t device = 0; device < device_count(); ++device) {
    window.received.push_back(traffic_[device].received - window_start_.received[device]);
    window.posted.push_back(PostedBy(device) - window_start_.posted[device]);
  }
  window.broadcasts = broadcasts_ - window_start_.broadcasts;
  window.broadcast_payload_bytes = broadcast_payload_bytes_ - window_start_.broadcast_payload_bytes;
  window.broadcast_frame_bytes = broadcast_frame_bytes_ - window_start_.broadcast_frame_bytes;
  return window;
}

}  // namespace lansim
