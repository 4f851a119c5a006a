/*
 * Carries out one lab chaos run from start to finish. It builds the network-namespace lab, the run
 * folder, the wire and an observer socket. It then turns the plan into a time-sorted list of
 * actions (wire changes, clock steps, starts, kills, freezes, deaf pages, floods, bad lines,
 * Cuebell events, memory samples) and performs each one at its time on the run's thread. Each
 * Pacewire device keeps a LabPage that drives and records its module across restarts; Finish stops
 * every process and drains its output, and Check runs the group, event, memory and sanitizer
 * checks on what was recorded. A StallWatch measures how long the machine held the harness or a
 * module up, so broken timing bounds can be reported as inconclusive. Go must make the lab before
 * the folder and the equipment, and it fixes the epoch before any page or action exists, because
 * every record is timed from that epoch.
 */
#include "tools/lab_chaos/lab_run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "lab/flood_datagrams.h"
#include "lab/flooder.h"
#include "lab/netns_lab.h"
#include "lab/page_lines.h"
#include "lab/process_figures.h"
#include "tools/chaos/bounds.h"
#include "tools/chaos/duration_text.h"
#include "tools/lab_chaos/lab_checks.h"
#include "tools/lab_chaos/lab_page.h"
#include "tools/lab_chaos/lab_wire.h"
#include "tools/lab_chaos/stall_watch.h"
#include "tools/lab_chaos/wall_clock_file.h"

namespace lab_chaos {
namespace {

using lab::Clock;
using std::chrono::milliseconds;

// The observer listens on this port, and floods aim at it on every plan device.
constexpr uint16_t kSyncPort = 47475;
// Floods aim at both Cuebell devices on this port.
constexpr uint16_t kEventPort = 55555;
// Passed to Stop for each instance that was not killed on purpose, and used as the capture's wait
// after Terminate before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(3);
// Cuebell makes its sockets on its 31st tick: events go once they must be up.
constexpr int64_t kCuebellSocketsUpMs = 5000;
// Memory is sampled once a second from this far into the quiet phase, when
// whatever the faults left queued has been taken in.
constexpr int64_t kMemoryFromQuietMs = 5000;
// A module process's waits for a processor are summed over spans this long:
// longer than the longest silence a page may see, so that a run of short
// holds which together made a tick late is counted whole.
constexpr int64_t kHoldWindowUs = 1000000;

// Lines no page sends: not JSON, not a message, or a message of no known key
// or shape. None is a valid command, so none may change what a module does.
// Each is short: a write to a frozen module must not fill its pipe and hold
// the run up.
const std::vector<std::string>& BadPageLines() {
  // Built on first use and kept for the life of the process; the bad-lines actions index it
  // round-robin, so the same plan writes the same lines.
  static const std::vector<std::string> lines = {
      "not json at all",
      R"({"key":"SET_TOTAL_PLAYTIME","value":)",
      R"([1,2,3])",
      "42",
      R"({"value":"100"})",
      R"({"key":"NO_SUCH_KEY","value":"1"})",
      R"({"key":{"nested":true},"value":"1"})",
      R"({"key":"SET_DEVICEIP","value":{"not":"text"}})",
      std::string("\xff\xfe\x00\x01 binary", 12),
      "",
      "{\"key\":\"" + std::string(3000, 'A') + "\",\"value\":\"1\"}",
  };
  return lines;
}

// A process of the run as the failure folder names it.
struct Instance {
  // Unique per instance: a Pacewire device's restarts differ by the trailing start count.
  std::string name;  // "pacewire-10.0.0.7-1", "cuebell-send"
  // Kept after a kill, so Finish, Check and WriteFolder can still reach this instance's output and
  // stderr.
  lab::ChildProcess* process = nullptr;
  // Set by KillPacewire. Such an instance is neither reported as dead nor stopped or judged by its
  // exit status at the end.
  bool killed_on_purpose = false;
};

// One plan device across all its restarts. The page and the clock file outlive each process;
// process is the current instance, or null while the device is down; starts numbers the instances
// for their names.
struct PacewireDevice {
  size_t index = 0;
  std::unique_ptr<LabPage> page;
  std::unique_ptr<WallClockFile> clock;
  lab::ChildProcess* process = nullptr;
  size_t starts = 0;
  // One sample a second from Q + 5 s, taken only while a process runs, for CheckMemoryFlat.
  std::vector<long> rss_kb;
};

// One of the Cuebell pair. lab_index places it after the plan's devices: count for the sender,
// count + 1 for the receiver.
struct CuebellDevice {
  std::string name;
  size_t lab_index = 0;
  lab::ChildProcess* process = nullptr;
  std::vector<long> rss_kb;
};

// The state of one run. The plan, options and report are only referred to, so they must outlive
// the object.
class LabRun {
 public:
  LabRun(const LabPlan& plan, const LabRunOptions& options, LabRunReport* report)
      : plan_(plan), options_(options), report_(report) {}

  LabRunOutcome Go(std::string* problem);

 private:
  // A step of the timeline: what is logged when it is non-empty, and act runs on the run's thread
  // at at_ms after the epoch.
  struct Action {
    int64_t at_ms = 0;
    std::string what;
    std::function<void()> act;
  };

  bool MakeFolder(std::string* problem);
  LabRunOutcome MakeLab(std::string* problem);
  // The wire, the capture and the observer.
  bool Equip(std::string* problem);
  std::vector<Action> Timeline();
  WireState WireAt(int64_t at_ms) const;
  void Log(const std::string& line);
  // Waits until `until`; true when a stop was asked for meanwhile.
  bool StopAskedBefore(Clock::time_point until) const;
  int64_t NowMs() const;

  void StartPacewire(PacewireDevice& device);
  void KillPacewire(PacewireDevice& device);
  void StartCuebell(CuebellDevice& device);
  void Flood(const FloodFault& flood);
  void SampleMemory();
  void SendEvent(const std::string& text, std::vector<std::string>* sent);
  // A quiet-phase event, once the one before has left: the module sends one
  // event at a time and drops one offered while another is on its way.
  void SendQuietEvent(const std::string& text);

  void Finish();
  void Check();
  void CheckGroup(size_t group);
  void WriteFolder();

  const LabPlan& plan_;
  const LabRunOptions& options_;
  LabRunReport* report_;
  std::string folder_;
  std::unique_ptr<lab::NetnsLab> lab_;
  std::unique_ptr<LabWire> wire_;
  std::unique_ptr<lab::NamespaceUdpSocket> observer_;
  lab::ChildProcess* capture_ = nullptr;
  std::string faketime_library_;
  RunEpoch epoch_;
  std::unique_ptr<StallWatch> stall_watch_;
  std::vector<PacewireDevice> devices_;
  // Maps a plan address to its index in devices_, for restarts and for the sides of partitions.
  std::map<std::string, size_t> device_of_address_;
  CuebellDevice sender_;
  CuebellDevice receiver_;
  size_t observer_index_ = 0;
  std::vector<Instance> instances_;
  std::vector<std::string> fault_events_;
  // Holds only the texts actually handed to the sender in the quiet phase; these are what must
  // arrive exactly once.
  std::vector<std::string> quiet_events_;
  size_t quiet_events_held_back_ = 0;  // turns skipped while the event before was on its way
  // One thread per flood, all joined in Finish.
  std::vector<std::thread> floods_;
  std::mutex log_mutex_;
  std::string log_;
  // Keeps the first error a wire change reported; later errors are dropped.
  std::string wire_problem_;
  // How far the worst timing figure of any group went past its limit.
  int64_t timing_excess_us_ = 0;
  // When the last fault-phase action was done: the quiet phase the checks
  // count from (Q), the plan's or later.
  int64_t faults_over_us_ = 0;
};

// Without a stop descriptor this just sleeps. Otherwise it polls the descriptor for the time left,
// rounded down to whole milliseconds. When poll returns with nothing ready before `until` has come
// (because of rounding, or an interrupted or failed poll), the loop polls again for the new
// remainder. Only a readable descriptor counts as a stop.
bool LabRun::StopAskedBefore(Clock::time_point until) const {
  if (options_.stop_fd < 0) {
    std::this_thread::sleep_until(until);
    return false;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd stop = {options_.stop_fd, POLLIN, 0};
    // Clamped at zero, because a negative timeout makes poll wait without end once `until` has
    // passed.
    const int ready = poll(&stop, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready > 0) return true;
    if (ready == 0 && Clock::now() >= until) return false;
  }
}

int64_t LabRun::NowMs() const {
  return epoch_.SinceUs(Clock::now()) / 1000;
}

// Flood threads call this as well as the run's thread, hence the mutex. Each line starts with the
// run time at which it was logged.
void LabRun::Log(const std::string& line) {
  std::lock_guard lock(log_mutex_);
  log_ += chaos::SecondsText(NowMs() * 1000) + "  " + line + "\n";
}

// The name joins the seed and the pid, so two runs of one seed at the same time get separate
// folders. A leftover folder of the same name is removed first.
bool LabRun::MakeFolder(std::string* problem) {
  std::error_code error;
  std::filesystem::create_directories(options_.runs_dir, error);
  folder_ = options_.runs_dir + "/seed-" + std::to_string(plan_.base.seed) + "-" +
            std::to_string(getpid());
  std::filesystem::remove_all(folder_, error);
  // create_directories returns false when it made nothing, and after the removal above that means
  // it failed.
  if (!std::filesystem::create_directories(folder_, error)) {
    *problem = "cannot make " + folder_ + ": " + error.message();
    return false;
  }
  folder_ = std::filesystem::absolute(folder_).string();
  report_->folder = folder_;
  return true;
}

// Lab device k is given the last address number of plan device k, so the lab's addresses match the
// plan's; Equip checks this.
LabRunOutcome LabRun::MakeLab(std::string* problem) {
  lab::LabOptions options;
  options.host_numbers.clear();  // lab device k is the plan's device k
  std::set<int> used;
  for (const chaos::DevicePlan& device : plan_.base.devices) {
    options.host_numbers.push_back(chaos::LastAddressNumber(device.address));
    used.insert(options.host_numbers.back());
  }
  // The Cuebell pair and the observer take the highest numbers left.
  for (int number = 254; options.host_numbers.size() < plan_.base.devices.size() + 3; --number) {
    if (used.count(number) == 0) options.host_numbers.push_back(number);
  }
  options.subnet = "10.0.0";  // the plan's addresses
  options.tag = options_.lab_tag;
  if (options_.wire == WireKind::kTapSwitch) {
    options.tap_switch_program = options_.tap_switch_program;
    options.tap_switch_seed = plan_.base.seed;  // a replay gives each frame the same fate
  }
  lab::LabProblem lab_problem;
  lab_ = lab::NetnsLab::Create(options, &lab_problem);
  if (!lab_) {
    *problem = lab_problem.reason;
    // Only a failure to make namespaces gets its own outcome, so the caller can skip the run; any
    // other lab problem fails it.
    return lab_problem.kind == lab::LabProblem::kCannotMakeNamespaces
               ? LabRunOutcome::kCannotMakeNamespaces
               : LabRunOutcome::kFailed;
  }
  return LabRunOutcome::kRan;
}

// Checks that the lab kept the plan's order, then places the Cuebell pair and the observer at
// count, count + 1 and count + 2.
bool LabRun::Equip(std::string* problem) {
  const size_t count = plan_.base.devices.size();
  for (size_t k = 0; k < count; ++k) {
    if (lab_->device(k).address != plan_.base.devices[k].address) {
      *problem = "lab device " + std::to_string(k) + " is " + lab_->device(k).address + ", not " +
                 plan_.base.devices[k].address;
      return false;
    }
  }
  sender_ = {"cuebell-send", count, nullptr, {}};
  receiver_ = {"cuebell-receive", count + 1, nullptr, {}};
  observer_index_ = count + 2;

  if (options_.wire == WireKind::kTapSwitch) {
    wire_ = std::make_unique<TapSwitchWire>(*lab_);
  } else {
    std::vector<size_t> managed;  // the plan's devices and the Cuebell pair
    for (size_t k = 0; k < count + 2; ++k) managed.push_back(k);
    wire_ = std::make_unique<NftablesWire>(*lab_, managed, folder_);
  }

  std::string error;
  if (options_.capture) {
    // Capture is optional. Without dumpcap, or when it fails to start, the run goes on and only
    // logs why.
    const std::string dumpcap = lab::FindProgram("dumpcap");
    if (!dumpcap.empty()) {
      // Keeps only the first 256 bytes of each frame and stops writing at a file-size limit.
      capture_ = lab_->SpawnInBridge({dumpcap, "-q", "-i", lab_->capture_interface(), "-s", "256",
                                      "-a", "filesize:50000", "-w", folder_ + "/bridge.pcapng"},
                                     &error);
    }
    if (capture_ == nullptr)
      Log("no capture of the devices' traffic: " + (dumpcap.empty() ? "no dumpcap" : error));
  }
  // Opened in the observer's own lab device on the sync port. CheckGroup and WriteFolder read what
  // it recorded.
  observer_ = lab_->OpenUdpSocket(observer_index_, kSyncPort, &error);
  if (!observer_) {
    *problem = "observer: " + error;
    return false;
  }
  // Recording starts here, before the timeline starts any module.
  observer_->StartRecording();
  return true;
}

// Builds the wire for one moment from the plan. From the quiet phase on, it returns a
// default-constructed state. Before that, every window that has begun overwrites the figures of
// the one before it, so the last begun window in list order decides them.
WireState LabRun::WireAt(int64_t at_ms) const {
  WireState state;
  const int64_t at_us = at_ms * 1000;
  if (at_us >= plan_.base.quiet_from_us()) return state;
  for (const scenario::WireWindow& window : plan_.base.faults.wire) {
    if (window.from_us > at_us) continue;
    const sim::NetworkFaults& faults = window.faults;
    // Rounds a probability to whole percent: 0.125 gives 12.5 + 0.5, which is cut down to 13.
    auto percent = [](double probability) { return static_cast<int>(probability * 100 + 0.5); };
    state.loss_percent = percent(faults.loss_probability);
    // The plan keeps the mean delay at the minimum: no exponential tail.
    state.delay_us = std::max(faults.one_way_delay_min_us, faults.one_way_delay_mean_us);
    state.jitter_us = faults.jitter_us;
    state.duplicate_percent = percent(faults.duplicate_probability);
    state.reorder_percent = percent(faults.reorder_probability);
    state.reorder_hold_us = faults.reorder_delay_us;
  }
  // The receivers are the plan's devices and the Cuebell pair; the observer is not among them.
  for (size_t k = 0; k < plan_.base.devices.size() + 2; ++k) state.receivers.push_back(k);
  std::vector<std::string> addresses;
  for (const auto& device : plan_.base.devices) addresses.push_back(device.address);
  // A partition is active from from_us up to, but not including, heal_us. It becomes a cut between
  // its side A and the other side that OtherSide gives from the plan's addresses, each named by
  // lab index.
  for (const scenario::PartitionFault& partition : plan_.base.faults.partitions) {
    if (at_us < partition.from_us || at_us >= partition.heal_us) continue;
    WireState::Cut cut;
    for (const auto& address : partition.side_a)
      cut.side_a.push_back(device_of_address_.at(address));
    for (const auto& address : scenario::OtherSide(partition, addresses)) {
      cut.side_b.push_back(device_of_address_.at(address));
    }
    state.cuts.push_back(std::move(cut));
  }
  // A limit holds from at_ms up to, but not including, until_ms.
  for (const RateLimitFault& limit : plan_.rate_limits) {
    if (limit.at_ms <= at_ms && at_ms < limit.until_ms) {
      state.limits.push_back({limit.device, limit.kbit_per_second});
    }
  }
  return state;
}

// With a clock file, the module runs under env so that the clock library's variables reach it. The
// page's OnLine receives every line on the process's reader thread.
void LabRun::StartPacewire(PacewireDevice& device) {
  std::vector<std::string> argv;
  if (device.clock) {
    argv.push_back(lab::FindProgram("env"));
    for (const std::string& variable :
         device.clock->Environment(faketime_library_, folder_ + "/clock.tsan-suppressions")) {
      argv.push_back(variable);
    }
  }
  argv.push_back(options_.pacewire_host);
  argv.push_back("--play-time-clock");
  lab::ProcessOptions process_options;
  LabPage* page = device.page.get();
  process_options.on_line = [page](std::string_view line, Clock::time_point at) {
    page->OnLine(line, at);
  };
  std::string error;
  lab::ChildProcess* process = lab_->Spawn(device.index, argv, &error, std::move(process_options));
  const std::string name = "pacewire-" + plan_.base.devices[device.index].address + "-" +
                           std::to_string(device.starts++);
  // A failed start becomes a "start" violation, and the device stays without a process until its
  // next start.
  if (process == nullptr) {
    Log(name + " did not start: " + error);
    report_->violations.push_back({"start", name + ": " + error});
    return;
  }
  device.process = process;
  instances_.push_back({name, process, false});
  // Attach resets the page to the first page of its schedule and sends the module its opening
  // lines, so it comes only after the process exists.
  stall_watch_->WatchProcess(process->pid(), name);
  device.page->Attach(process, Clock::now());
}

// The watch forgets the pid first. The page is detached, so anything the killed instance still
// writes is kept only in the transcript, because OnLine returns early when the page is not
// attached.
void LabRun::KillPacewire(PacewireDevice& device) {
  if (device.process == nullptr) return;
  stall_watch_->ForgetProcess(device.process->pid());
  device.process->Kill();
  device.page->Detach(Clock::now());
  // Marks every instance entry of this process, so Finish does not report it as having died by
  // itself.
  for (Instance& instance : instances_) {
    if (instance.process == device.process) instance.killed_on_purpose = true;
  }
  device.process = nullptr;
}

// Cuebell runs without a page; its lines are read later, only through output().
void LabRun::StartCuebell(CuebellDevice& device) {
  std::string error;
  device.process = lab_->Spawn(device.lab_index, {options_.cuebell_host}, &error);
  if (device.process == nullptr) {
    report_->violations.push_back({"start", device.name + ": " + error});
    return;
  }
  instances_.push_back({device.name, device.process, false});
  stall_watch_->WatchProcess(device.process->pid(), device.name);
}

// Floods leave from the observer's namespace and aim at each plan device's sync port and at both
// Cuebell devices' event port.
void LabRun::Flood(const FloodFault& flood) {
  const std::string observer_netns = lab_->device(observer_index_).netns;
  const std::string observer_address = lab_->device(observer_index_).address;
  // Mixes the plan seed with the start time, cut to 32 bits. Two floods of one run draw different
  // datagrams, and a replay draws the same ones.
  const uint32_t seed = static_cast<uint32_t>(plan_.base.seed ^ static_cast<uint64_t>(flood.at_ms));
  std::vector<lab::FloodTarget> targets;
  for (size_t k = 0; k < plan_.base.devices.size(); ++k) {
    targets.push_back({lab_->device(k).address, kSyncPort});
  }
  targets.push_back({lab_->device(sender_.lab_index).address, kEventPort});
  targets.push_back({lab_->device(receiver_.lab_index).address, kEventPort});
  // Runs on its own thread so the timeline goes on. The lambda captures copies of its inputs, and
  // Log is locked.
  floods_.emplace_back([this, flood, seed, targets, observer_netns, observer_address] {
    std::string error;
    // Made on this thread: a flooder's socket is made inside its namespace.
    const auto flooder = lab::Flooder::Open(observer_netns, &error);
    if (!flooder) {
      Log("flood could not start: " + error);
      return;
    }
    lab::PacewireMix mix;
    mix.monitoring_address = observer_address;
    mix.monitoring_port = flooder->port();
    mix.other_port = flooder->port() + 1;
    // The pool holds Pacewire-shaped datagrams drawn from the seed, followed by event datagrams
    // drawn from seed + 1.
    lab::DatagramPool pool = lab::MakePacewirePool(mix, 512, seed);
    const lab::DatagramPool events = lab::MakeEventPool(256, 128, seed + 1);
    pool.insert(pool.end(), events.begin(), events.end());
    lab::FloodStats stats;
    if (!flooder->Run(pool, targets, milliseconds(flood.for_ms), flood.per_second, &stats,
                      &error)) {
      Log("flood refused: " + error);
      return;
    }
    Log("flood sent " + std::to_string(stats.total_sent) + " datagrams in " +
        chaos::SecondsText(static_cast<int64_t>(stats.seconds() * 1e6)));
  });
}

// Only running processes are sampled, so a device that is down at a sample simply has one sample
// fewer.
void LabRun::SampleMemory() {
  for (PacewireDevice& device : devices_) {
    if (device.process != nullptr) device.rss_kb.push_back(lab::ResidentKb(device.process->pid()));
  }
  for (CuebellDevice* device : {&sender_, &receiver_}) {
    if (device->process != nullptr)
      device->rss_kb.push_back(lab::ResidentKb(device->process->pid()));
  }
}

// A text is recorded as sent only when a sender process exists to take it.
void LabRun::SendEvent(const std::string& text, std::vector<std::string>* sent) {
  if (sender_.process == nullptr) return;
  sender_.process->WriteLine(lab::PageMessage("EVENT_TYPE", text));
  sent->push_back(text);
}

// Each turn looks for the echo of the previous quiet event in the sender's output, without
// waiting. If the echo is not there yet, the turn is skipped and counted, so quiet_events_ holds
// only texts the module could take.
void LabRun::SendQuietEvent(const std::string& text) {
  if (sender_.process == nullptr) return;
  if (!quiet_events_.empty()) {
    // The broadcast comes back to the sender's own listener once it has left.
    const std::string echo = nlohmann::json{{"EVENT_TYPE", quiet_events_.back()}}.dump();
    const bool left =
        sender_.process->output()
            .WaitFor([&](const std::string& line) { return line == echo; }, Clock::duration::zero())
            .has_value();
    if (!left) {
      ++quiet_events_held_back_;
      return;
    }
  }
  SendEvent(text, &quiet_events_);
}

// Collects every action of the plan with its time in ms, then sorts them stably, so actions at the
// same time keep the order in which they were added. At time 0, the wire is applied before the
// clock offsets, the Pacewire starts and the Cuebell pair. The lambdas keep references into
// devices_, so devices_ must not grow or move once this has run.
std::vector<LabRun::Action> LabRun::Timeline() {
  std::vector<Action> actions;
  auto at = [&](int64_t at_ms, std::string what, std::function<void()> act) {
    actions.push_back({at_ms, std::move(what), std::move(act)});
  };
  const int64_t quiet_ms = plan_.quiet_from_ms();
  const int64_t end_ms = plan_.end_ms();

  // The wire changes at each boundary of a window, a partition or a limit.
  std::set<int64_t> wire_changes = {0, quiet_ms};
  for (const auto& window : plan_.base.faults.wire) wire_changes.insert(window.from_us / 1000);
  for (const auto& partition : plan_.base.faults.partitions) {
    wire_changes.insert(partition.from_us / 1000);
    wire_changes.insert(partition.heal_us / 1000);
  }
  for (const auto& limit : plan_.rate_limits) {
    wire_changes.insert(limit.at_ms);
    wire_changes.insert(limit.until_ms);
  }
  for (const int64_t change : wire_changes) {
    at(change, "wire", [this, change] {
      const WireState state = WireAt(change);
      std::string error;
      if (!wire_->Apply(state, &error) && wire_problem_.empty()) wire_problem_ = error;
      Log("wire: loss " + std::to_string(state.loss_percent) + "%, delay " +
          chaos::MillisecondsText(state.delay_us, 1) + " + jitter " +
          chaos::MillisecondsText(state.jitter_us, 1) + ", duplicates " +
          std::to_string(state.duplicate_percent) + "%, reorder " +
          std::to_string(state.reorder_percent) + "% by " +
          chaos::MillisecondsText(state.reorder_hold_us, 1) + ", " +
          std::to_string(state.cuts.size()) + " cut(s), " + std::to_string(state.limits.size()) +
          " limit(s)");
    });
  }
  for (const WallClockFault& clock : plan_.wall_clocks) {
    PacewireDevice& device = devices_[clock.device];
    // Without a clock file (no preload library), clock faults are skipped entirely, and the page
    // keeps its first offset of 0.
    if (!device.clock) continue;
    at(clock.at_ms,
       "wall clock of device " + std::to_string(clock.device) + " " +
           std::to_string(clock.offset_ms) + " ms off",
       [&device, clock] {
         // The page is told the same offset at once, so it dates the module's PLAYTIME_CLOCK
         // values by the offset in force.
         device.clock->Set(clock.offset_ms);
         device.page->ClockSet(clock.offset_ms, Clock::now());
       });
  }
  // The kernel's datagram stamps follow the machine's clock, not the
  // preloaded one: a device whose wall clock stays off loses them and dates
  // each datagram when its thread reads it. Clocks are therefore set right
  // when the quiet phase starts, as a device's time service would.
  at(quiet_ms, "wall clocks set right", [this] {
    for (PacewireDevice& device : devices_) {
      if (!device.clock) continue;
      device.clock->Set(0);
      device.page->ClockSet(0, Clock::now());
    }
  });
  for (PacewireDevice& device : devices_) {
    at(plan_.base.devices[device.index].start_us / 1000,
       "start " + plan_.base.devices[device.index].address,
       [this, &device] { StartPacewire(device); });
  }
  at(0, "start the Cuebell pair", [this] {
    StartCuebell(sender_);
    StartCuebell(receiver_);
  });
  at(kCuebellSocketsUpMs, "the sending page turns its events on", [this] {
    if (sender_.process != nullptr) sender_.process->WriteLine(lab::PageMessage("DEBUGGER", ""));
  });
  // Fault-phase events go once a second from 5.5 s up to Q, without waiting for an echo. They are
  // only counted in the figures, never checked.
  for (int64_t t = kCuebellSocketsUpMs + 500; t < quiet_ms; t += 1000) {
    at(t, "", [this, t] { SendEvent("fault-" + std::to_string(t), &fault_events_); });
  }
  // Quiet events start 5 s into the quiet phase and stop 2 s before the end. With the 400 ms
  // spacing, Q at 38 s and the end at 60 s, they are offered at 43.0, 43.4 and so on up to 57.8 s.
  for (int64_t t = quiet_ms + kCuebellSocketsUpMs; t < end_ms - 2000; t += plan_.event_spacing_ms) {
    at(t, "", [this, t] { SendQuietEvent("quiet-" + std::to_string(t)); });
  }
  // Each restart becomes a kill at at_us and a start down_us later. The start reuses the device's
  // page, which Attach sets back to the first page.
  for (const auto& restart : plan_.base.faults.restarts) {
    PacewireDevice& device = devices_[device_of_address_.at(restart.address)];
    at(restart.at_us / 1000, "kill " + restart.address, [this, &device] { KillPacewire(device); });
    at((restart.at_us + restart.down_us) / 1000, "restart " + restart.address,
       [this, &device] { StartPacewire(device); });
  }
  // Each signal goes to whatever process the device has at that moment, and is skipped while it
  // has none.
  for (const FreezeFault& freeze : plan_.freezes) {
    PacewireDevice& device = devices_[freeze.device];
    at(freeze.at_ms, "SIGSTOP " + plan_.base.devices[freeze.device].address, [&device] {
      if (device.process != nullptr) device.process->Signal(SIGSTOP);
    });
    at(freeze.at_ms + freeze.for_ms, "SIGCONT " + plan_.base.devices[freeze.device].address,
       [&device] {
         if (device.process != nullptr) device.process->Signal(SIGCONT);
       });
  }
  if (plan_.freeze_cuebell) {
    at(plan_.cuebell_freeze_at_ms, "SIGSTOP cuebell-receive", [this] {
      if (receiver_.process != nullptr) receiver_.process->Signal(SIGSTOP);
    });
    // The receiver's freeze always lasts 2 s, as DescribeLabPlan states.
    at(plan_.cuebell_freeze_at_ms + 2000, "SIGCONT cuebell-receive", [this] {
      if (receiver_.process != nullptr) receiver_.process->Signal(SIGCONT);
    });
  }
  for (const DeafPageFault& deaf : plan_.deaf_pages) {
    // GoDeaf takes an absolute deadline computed when the action runs, so an action that runs late
    // still gives the page its full for_ms.
    LabPage* page = devices_[deaf.device].page.get();
    at(deaf.at_ms, "the page of " + plan_.base.devices[deaf.device].address + " stops reading",
       [page, deaf] { page->GoDeaf(Clock::now() + milliseconds(deaf.for_ms)); });
  }
  for (const FloodFault& flood : plan_.floods) {
    at(flood.at_ms, "flood", [this, flood] { Flood(flood); });
  }
  for (const BadLinesFault& bad : plan_.bad_lines) {
    PacewireDevice& device = devices_[bad.device];
    at(bad.at_ms,
       std::to_string(bad.count) + " bad lines to " + plan_.base.devices[bad.device].address,
       [&device, bad] {
         if (device.process == nullptr) return;
         const auto& lines = BadPageLines();
         for (size_t i = 0; i < bad.count; ++i) {
           // Lines are taken round-robin from at_ms modulo the list size. With the 11 lines and
           // at_ms 12345, the first line written is index 3, then 4, and so on.
           device.process->WriteLine(lines[(i + static_cast<size_t>(bad.at_ms)) % lines.size()]);
         }
       });
  }
  // Samples every second from Q + 5 s up to and including the end.
  for (int64_t t = quiet_ms + kMemoryFromQuietMs; t <= end_ms; t += 1000) {
    at(t, "", [this] { SampleMemory(); });
  }
  std::stable_sort(actions.begin(), actions.end(),
                   [](const Action& a, const Action& b) { return a.at_ms < b.at_ms; });
  return actions;
}

LabRunOutcome LabRun::Go(std::string* problem) {
  report_->seed = plan_.base.seed;
  // The lab first: where it cannot be made, the run is skipped before it
  // leaves anything behind.
  const LabRunOutcome made = MakeLab(problem);
  if (made != LabRunOutcome::kRan) return made;
  if (!MakeFolder(problem) || !Equip(problem)) return LabRunOutcome::kFailed;

  // An empty path means no clock files, and so no wall-clock faults, for the whole run.
  faketime_library_ = options_.wall_clocks ? WallClockFile::FindLibrary() : std::string();
  // Pairs the steady clock with the wall clock in Unix microseconds. Pages use the pair to turn a
  // device's wall-clock stamps back into run time.
  epoch_ = {Clock::now(), std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()};
  stall_watch_ = std::make_unique<StallWatch>(epoch_);
  // The switch is the wire: a frame it was kept from forwarding is a frame
  // the wire delayed.
  if (lab::ChildProcess* tap_switch = lab_->tap_switch()) {
    stall_watch_->WatchProcess(tap_switch->pid(), "the TAP switch");
  }
  Log("wire: " + wire_->Describe());
  // devices_ is filled completely here, before Timeline takes references into it.
  for (size_t k = 0; k < plan_.base.devices.size(); ++k) {
    const chaos::DevicePlan& planned = plan_.base.devices[k];
    PacewireDevice device;
    device.index = k;
    const chaos::GroupPlan& group = plan_.base.groups[planned.group];
    device.page =
        std::make_unique<LabPage>(planned.address, group.sync_id, group.schedule_ms, epoch_);
    if (!faketime_library_.empty()) {
      device.clock = std::make_unique<WallClockFile>(folder_ + "/clock-" + planned.address);
      device.clock->Set(0);
    }
    device_of_address_[planned.address] = k;
    devices_.push_back(std::move(device));
  }
  if (faketime_library_.empty()) Log("device wall clocks not offset (no clock preload library)");
  // The suppressions file is handed to every clock-offset Pacewire instance through Environment,
  // so it must exist before the first start.
  if (!faketime_library_.empty() &&
      !WallClockFile::WriteSuppressions(folder_ + "/clock.tsan-suppressions")) {
    *problem = "cannot write " + folder_ + "/clock.tsan-suppressions";
    return LabRunOutcome::kFailed;
  }

  bool stopped = false;
  // Each action waits for its own time. When an earlier action ran late, the next one runs at
  // once, because a wait for a past time returns at once.
  for (const Action& action : Timeline()) {
    if ((stopped = StopAskedBefore(epoch_.steady + milliseconds(action.at_ms)))) break;
    if (!action.what.empty()) Log(action.what);
    action.act();
    // The faults are over when the last of them, and the turn to the quiet
    // wire and clocks, has been carried out, however late a busy machine let
    // that be.
    if (action.at_ms <= plan_.quiet_from_ms()) {
      faults_over_us_ = std::max(faults_over_us_, epoch_.SinceUs(Clock::now()));
    }
  }
  // After the last action, the run still waits for the plan's end so the checks cover the whole
  // quiet phase. A stop here also makes the run interrupted, and then no checks run.
  if (stopped || StopAskedBefore(epoch_.steady + milliseconds(plan_.end_ms()))) {
    Log("stopped before the end");
    Finish();
    WriteFolder();
    return LabRunOutcome::kInterrupted;
  }
  Finish();
  Check();
  // The folder is kept when the report is not ok or when passing runs are to be kept; otherwise it
  // is removed.
  if (!report_->ok() || options_.keep_passing) {
    WriteFolder();
  } else {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  return LabRunOutcome::kRan;
}

// The order matters: floods are joined first, deaths are judged before any input is closed, each
// surviving instance is then stopped, and only after that are the readers drained and the capture
// ended.
void LabRun::Finish() {
  Log("end of the run");
  for (std::thread& flood : floods_) flood.join();
  // Every process that was not killed on purpose must still be running.
  for (const Instance& instance : instances_) {
    if (instance.killed_on_purpose || instance.process->IsAlive()) continue;
    const auto status = instance.process->WaitForExit(milliseconds(0));
    report_->violations.push_back(
        {"process-died", instance.name + " ended by itself: " +
                             (status ? lab::DescribeWaitStatus(*status) : std::string("?"))});
  }
  // Liveness is taken before any input closes. Only instances alive then must end with exit 0; one
  // already dead was reported above.
  std::vector<std::pair<const Instance*, bool>> was_alive;
  for (const Instance& instance : instances_) {
    if (!instance.killed_on_purpose) was_alive.push_back({&instance, instance.process->IsAlive()});
  }
  // Every input is closed before the first Stop, so each process sees its end of input before the
  // harness waits on any of them.
  for (const Instance& instance : instances_) {
    if (!instance.killed_on_purpose) instance.process->CloseInput();
  }
  for (const auto& [instance, alive] : was_alive) {
    const int status = instance->process->Stop(kStopGrace);
    if (alive && lab::DescribeWaitStatus(status) != "exit 0") {
      report_->violations.push_back(
          {"exit", instance->name + " at end of input: " + lab::DescribeWaitStatus(status)});
    }
  }
  for (const Instance& instance : instances_) instance.process->FinishReading();
  if (capture_ != nullptr) {
    // Terminate first, then wait the grace period, then Kill for a capture that is still running.
    capture_->Terminate();
    capture_->WaitForExit(kStopGrace);
    capture_->Kill();
  }
  if (!wire_problem_.empty()) report_->violations.push_back({"wire", wire_problem_});
}

// Derives the group's bounds from a copy of the plan whose fault phase ends at the later of the
// planned Q and the moment the last fault-phase action was done, and whose quiet wire is a fixed
// delay of the allowance. For example, with Q at 38 s and the last action done at 38.4 s, the
// fault phase becomes 38.4 s and the quiet phase runs from there to the end.
void LabRun::CheckGroup(size_t group) {
  const chaos::GroupPlan& planned = plan_.base.groups[group];
  // The bounds of the simulated campaign, with the quiet wire this machine
  // gives: a delay of up to the allowance, nothing else.
  chaos::ChaosPlan bounded = plan_.base;
  bounded.fault_phase_us = std::max(plan_.base.fault_phase_us, faults_over_us_);
  bounded.quiet_phase_us = plan_.base.end_us() - bounded.fault_phase_us;
  bounded.quiet_wire = {};
  bounded.quiet_wire.one_way_delay_min_us = options_.delay_allowance_ms * 1000;
  bounded.quiet_wire.one_way_delay_mean_us = options_.delay_allowance_ms * 1000;
  bounded.quiet_wire.jitter_us = 0;
  bounded.quiet_wire.reorder_probability = 0;
  chaos::GroupBounds bounds = chaos::DeriveBounds(bounded, group);
  // Late ticks push back both the time by which one parent must be settled and the time from which
  // the spread is checked.
  const int64_t late_us = options_.late_ticks_allowance_ms * 1000;
  bounds.one_parent_by_us += late_us;
  bounds.spread_from_us += late_us;

  std::vector<chaos::DeviceRecord> records;
  std::vector<int32_t> members;
  // records and members are built in DevicesOfGroup order, so an index into one names the same
  // device in the other.
  for (const size_t device : plan_.base.DevicesOfGroup(group)) {
    records.push_back(devices_[device].page->Record());
    members.push_back(chaos::LastAddressNumber(plan_.base.devices[device].address));
  }
  const int64_t end_us = plan_.base.end_us();
  std::vector<chaos::Violation> found;
  const chaos::ElectionOutcome election = chaos::CheckElection(records, bounds, end_us, found);
  std::string figures = "group " + std::to_string(planned.sync_id) + " (" +
                        std::to_string(records.size()) + " devices): ";
  std::optional<int32_t> page_parent;
  if (election.parent_at_end) {
    const size_t parent = *election.parent_at_end;
    // parent_at_end indexes records, so members and DevicesOfGroup give the parent's number and
    // its device.
    page_parent = members[parent];
    const int64_t total =
        devices_[plan_.base.DevicesOfGroup(group)[parent]].page->schedule_total_ms();
    const chaos::SpreadOutcome spread =
        chaos::CheckSpread(records, parent, total, bounds, end_us, found);
    const chaos::JumpOutcome jump =
        chaos::CheckNoPageJumps(records, parent, total, bounds, end_us, found);
    const int64_t near_wrap_limit_us = bounds.spread_limit_us + bounds.wrap_allowance_us;
    // Keeps the largest amount by which any figure of any group went past its limit. It starts at
    // 0, so it never goes negative. The silence limit is one tick plus the delay bound.
    timing_excess_us_ = std::max({timing_excess_us_, spread.max_spread_us - bounds.spread_limit_us,
                                  spread.max_spread_near_wrap_us - near_wrap_limit_us,
                                  std::abs(jump.largest_jump_us) - near_wrap_limit_us,
                                  spread.longest_silence_us - (chaos::kTickUs + bounds.delay_us)});
    char text[200];
    std::snprintf(text, sizeof text,
                  "parent .%d, settled at Q + %.2f s; spread at most %.2f ms (limit %.2f), "
                  "largest jump %.2f ms, longest silence %.0f ms",
                  members[parent],
                  static_cast<double>(election.settled_us - plan_.base.quiet_from_us()) / 1e6,
                  static_cast<double>(spread.max_spread_us) / 1000,
                  static_cast<double>(bounds.spread_limit_us) / 1000,
                  static_cast<double>(jump.largest_jump_us) / 1000,
                  static_cast<double>(spread.longest_silence_us) / 1000);
    figures += text;
  } else {
    figures += "no parent at the end";
  }
  // Every sync packet the observer recorded, timed at its read; CheckWireParents keeps only this
  // group's packets.
  std::vector<WireSync> packets;
  for (const auto& entry : observer_->received().Snapshot()) {
    if (const auto sync = ReadWireSync(entry.value.bytes, epoch_.SinceUs(entry.at))) {
      packets.push_back(*sync);
    }
  }
  // Wire parents are checked from the one-parent bound to half a second before the end.
  CheckWireParents(packets, planned.sync_id, members, page_parent, bounds.one_parent_by_us,
                   end_us - 500000, found);
  for (chaos::Violation& violation : found) {
    violation.detail = "group " + std::to_string(planned.sync_id) + ": " + violation.detail;
    report_->violations.push_back(std::move(violation));
  }
  report_->figures += figures + "\n";
}

void LabRun::Check() {
  // When the bounds' precondition fails on this plan, that alone is reported and nothing else is
  // checked.
  const std::string precondition = chaos::DerivationPrecondition(plan_.base);
  if (!precondition.empty()) {
    report_->violations.push_back({"plan", "the bounds do not apply: " + precondition});
    return;
  }
  const int64_t late_us = std::max<int64_t>(faults_over_us_ - plan_.base.quiet_from_us(), 0);
  report_->figures += "the last fault-phase action was done at Q + " + chaos::SecondsText(late_us) +
                      " (the bounds count from then)\n";
  for (size_t group = 0; group < plan_.base.groups.size(); ++group) CheckGroup(group);

  std::vector<std::string> received;
  // Every EVENT_TYPE the receiver posted is passed on; CheckEventsOnce ignores texts that were
  // never sent, such as flood events.
  for (const auto& line : receiver_.process->output().Snapshot()) {
    if (const auto text = lab::PostedEntry(line.value, "EVENT_TYPE")) received.push_back(*text);
  }
  // Only quiet-phase events are checked; fault-phase events may be lost.
  CheckEventsOnce(quiet_events_, received, "cuebell-receive", report_->violations);
  report_->figures += "cuebell: " + std::to_string(quiet_events_.size()) +
                      " events in the quiet phase (" + std::to_string(quiet_events_held_back_) +
                      " turns skipped, the event before still on its way), " +
                      std::to_string(fault_events_.size()) + " in the fault phase\n";

  long highest_kb = 0;
  for (const PacewireDevice& device : devices_) {
    CheckMemoryFlat("pacewire " + plan_.base.devices[device.index].address, device.rss_kb,
                    options_.rss_allowance_kb, report_->violations);
    for (const long kb : device.rss_kb) highest_kb = std::max(highest_kb, kb);
  }
  for (const CuebellDevice* device : {&sender_, &receiver_}) {
    CheckMemoryFlat(device->name, device->rss_kb, options_.rss_allowance_kb, report_->violations);
  }
  report_->figures += "highest Pacewire VmRSS " + std::to_string(highest_kb) + " kB\n";
  // Every instance is scanned, killed ones included, since a report may come before the kill.
  for (const Instance& instance : instances_) {
    if (const auto report = SanitizerReport(instance.process->ErrorOutput())) {
      report_->violations.push_back({"sanitizer", instance.name + ": " + *report});
    }
  }

  // The timing bounds hold for processes the machine runs when they ask to:
  // when the harness's own thread, a module process's or the switch's, was held up for
  // longer than the delay allowance, and no timing figure went further past
  // its limit than that, a broken timing bound is the machine's doing as much
  // as the modules', and the run can show neither way.
  const auto quiet_text = [&](int64_t at_us) {
    return "Q + " + chaos::SecondsText(at_us - plan_.base.quiet_from_us());
  };
  const StallWatch::Stall stall =
      stall_watch_->LongestIn(plan_.base.quiet_from_us(), plan_.base.end_us());
  report_->figures += "longest stall of the harness in the quiet phase: " +
                      chaos::MillisecondsText(stall.late_us, 1) +
                      (stall.late_us > 0 ? " at " + quiet_text(stall.at_us) : "") + "\n";
  const StallWatch::ProcessHold hold = stall_watch_->LongestProcessHoldIn(
      plan_.base.quiet_from_us(), plan_.base.end_us(), kHoldWindowUs);
  report_->figures +=
      "longest wait of a module process or the switch for a processor in the quiet phase: " +
      chaos::MillisecondsText(hold.hold.held_us, 1) + " within " +
      chaos::MillisecondsText(kHoldWindowUs, 0) +
      (hold.hold.held_us > 0 ? " (" + hold.process + ", to " + quiet_text(hold.hold.at_us) + ")"
                             : std::string()) +
      "\n";
  // Describes whichever was longer, the harness stall or the process hold; ties go to the harness.
  const std::string machine =
      stall.late_us >= hold.hold.held_us
          ? "the machine held the harness up for " + chaos::MillisecondsText(stall.late_us, 1) +
                " at " + quiet_text(stall.at_us)
          : "the machine kept " + hold.process + " waiting for a processor for " +
                chaos::MillisecondsText(hold.hold.held_us, 1) + " within " +
                chaos::MillisecondsText(kHoldWindowUs, 0) + " to " + quiet_text(hold.hold.at_us);
  // The larger of the two stalls is the one that must explain the violations.
  if (MachineStallExplains(report_->violations, std::max(stall.late_us, hold.hold.held_us),
                           timing_excess_us_, options_.delay_allowance_ms * 1000)) {
    report_->inconclusive = machine +
                            ", more than the delay allowance and than any timing figure went "
                            "past its limit (" +
                            chaos::MillisecondsText(timing_excess_us_, 1) + ")";
  }
}

void LabRun::WriteFolder() {
  // Each file is written whole by name; a file that cannot be opened is simply left out.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder_ + "/" + name) << text;
  };
  std::string violations;
  for (const auto& violation : report_->violations) {
    violations += violation.invariant + ": " + violation.detail + "\n";
  }
  write("plan.txt", DescribeLabPlan(plan_));
  write("violations.txt", violations);
  write("figures.txt", report_->figures);
  {
    std::lock_guard lock(log_mutex_);
    write("actions.log", log_);
  }
  if (lab_->tap_switch() != nullptr) {
    // Per port (lab device): frames received, forwarded, dropped, duplicated.
    std::string error;
    const std::optional<std::string> stats = lab_->CommandTapSwitch("stats", &error);
    write("tap-switch-stats.json", (stats ? *stats : "no counters: " + error) + "\n");
    write("tap-switch.stderr", lab_->tap_switch()->ErrorOutput());
  }
  for (const PacewireDevice& device : devices_) {
    write("pacewire-" + plan_.base.devices[device.index].address + ".page",
          device.page->Transcript());
  }
  for (const Instance& instance : instances_) {
    write(instance.name + ".stderr", instance.process->ErrorOutput());
    // Only Cuebell instances get an .out file; Pacewire lines are already in the page transcripts.
    if (instance.name.rfind("cuebell", 0) == 0) {
      std::string lines;
      for (const auto& line : instance.process->output().Snapshot()) lines += line.value + "\n";
      write(instance.name + ".out", lines);
    }
  }
  std::string wire;
  // Lists every sync packet the observer recorded, of every group, in the order they were
  // recorded.
  for (const auto& entry : observer_->received().Snapshot()) {
    if (const auto sync = ReadWireSync(entry.value.bytes, epoch_.SinceUs(entry.at))) {
      wire += chaos::SecondsText(sync->time_us) + " group " + std::to_string(sync->sync_id) +
              " from ." + std::to_string(sync->sender) + "\n";
    }
  }
  write("wire-sync.txt", wire);
}

}  // namespace

LabRunOutcome RunLabChaos(const LabPlan& plan, const LabRunOptions& options, LabRunReport* report,
                          std::string* problem) {
  *report = {};
  LabRun run(plan, options, report);
  return run.Go(problem);
}

}  // namespace lab_chaos
