/*
 * Runs one pacewire-host module per group device inside a NetnsLab, plus an observer device whose
 * UDP socket records the group's sync packets. Start spawns a module, under libfaketime reading an
 * offset file in a private temp folder when given an offset, and feeds it its page setup lines;
 * each start appends a Run to the device's history. ReadRun folds the module's output lines read
 * since its last call into that run's PageRun, and Parents, WaitForOneParent and Runs all go
 * through it. The destructor stops every process before the socket and lab go, then deletes the
 * clock folder.
 */
#include "lab/pacewire_group.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "lab/page_lines.h"

namespace lab {

namespace {

// Appended after the group's host numbers, so the observer's lab index is host_numbers.size(); it
// must differ from every group number, since the lab wants distinct numbers.
constexpr int kObserverHostNumber = 250;
constexpr char kParentLine[] = "[LOG]: Device is set to parent";
constexpr char kChildLine[] = "[LOG]: Device is set to child";
// Debian's multi-threaded build of the library: the module runs several threads.
constexpr char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Steady time since the clock's epoch, only meaningful once shifted by wall_minus_steady_us_.
int64_t SteadyMicros(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// "1702450000123.456" (ms with a microsecond fraction) in microseconds.
std::optional<int64_t> ClockMicros(const std::string& text) {
  // The sign is stripped first so the fraction adds to the magnitude before negating: "-5.250"
  // gives -(5000 + 250) = -5250 us, not -4750.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string magnitude = negative ? text.substr(1) : text;
  char* end = nullptr;
  const long long ms = std::strtoll(magnitude.c_str(), &end, 10);
  if (end == magnitude.c_str()) return std::nullopt;
  int64_t us = static_cast<int64_t>(ms) * 1000;
  // The fraction is padded with zeros and cut to three digits, which are microseconds: ".4"
  // becomes "400" (+400 us), ".123456" becomes "123" (+123 us).
  if (*end == '.') us += std::atoll((std::string(end + 1) + "000").substr(0, 3).c_str());
  return negative ? -us : us;
}

int64_t LastAddressNumber(const std::string& dotted) {
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole string is parsed.
  return std::atoll(dotted.substr(dotted.rfind('.') + 1).c_str());
}

}  // namespace

// runs only grows, and only its last entry can be running.
struct PacewireGroup::Device {
  struct Run {
    ChildProcess* process = nullptr;
    // Stamped just before Spawn, so it precedes every line of the run.
    int64_t started_wall_us = 0;
    std::optional<int64_t> ended_wall_us;
    // The start offset first (0 on the machine's clock), then one entry per SetClockOffset while
    // running.
    std::vector<int64_t> clock_offsets_us;
    // What the page was told so far, read as it comes.
    PageRun page;
    // How many output lines are already folded into `page`, so each line is parsed once.
    size_t lines_read = 0;
    // The role from the latest announcement line, given to every later position.
    bool parent = false;
  };
  std::vector<Run> runs;
  bool faked_clock = false;  // the latest run's
  // A process that exits by itself still counts as running until Kill stamps its end.
  bool running() const { return !runs.empty() && !runs.back().ended_wall_us; }
};

PacewireGroup::PacewireGroup(const PacewireGroupOptions& options) : options_(options) {}

PacewireGroup::~PacewireGroup() {
  // Modules get end of input and 2 s grace first; the observer socket lives in a lab namespace, so
  // it is released before the lab.
  if (lab_) lab_->StopAll(std::chrono::milliseconds(2000));
  observer_.reset();
  lab_.reset();
  if (!clock_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(clock_dir_, ignored);
  }
}

int64_t PacewireGroup::WallMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<PacewireGroup> PacewireGroup::Create(const PacewireGroupOptions& options,
                                                     LabProblem* problem) {
  // The constructor is private, hence `new` rather than make_unique.
  std::unique_ptr<PacewireGroup> group(new PacewireGroup(options));
  std::vector<int> numbers = options.host_numbers;
  numbers.push_back(kObserverHostNumber);
  group->lab_ = NetnsLab::Create(
      {.host_numbers = numbers, .subnet = options.subnet, .tag = options.tag}, problem);
  if (!group->lab_) return nullptr;

  std::string error;
  // Index host_numbers.size() is the observer's device.
  group->observer_ =
      group->lab_->OpenUdpSocket(options.host_numbers.size(), options.sync_port, &error);
  if (!group->observer_) {
    *problem = {LabProblem::kFailed, "observer socket: " + error};
    return nullptr;
  }
  // Recording starts before any module, so the first sync packets are caught.
  group->observer_->StartRecording();

  std::string clock_dir = "/tmp/" + std::string(NetnsLab::kNamePrefix) + std::to_string(getpid()) +
                          "-" + options.tag + "-clocks-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, hence the writable data().
  if (mkdtemp(clock_dir.data()) == nullptr) {
    *problem = {LabProblem::kFailed, "cannot make a folder for the devices' clock offsets"};
    return nullptr;
  }
  group->clock_dir_ = clock_dir;
  // Read once: a later step of the machine's wall clock is not followed.
  group->wall_minus_steady_us_ = WallMicrosNow() - SteadyMicros(Clock::now());
  // One Device per group host; the observer has none.
  for (size_t k = 0; k < options.host_numbers.size(); ++k) {
    group->devices_.push_back(std::make_unique<Device>());
  }
  return group;
}

std::string PacewireGroup::ClockFile(size_t device) const {
  return clock_dir_ + "/device-" + std::to_string(device);
}

bool PacewireGroup::Start(size_t device, std::string* error,
                          std::optional<std::chrono::seconds> clock_offset) {
  Device& state = *devices_.at(device);
  if (state.running()) {
    *error = "device " + std::to_string(host_number(device)) + " is running";
    return false;
  }
  ProcessOptions process_options;
  Device::Run run;
  // The offset file is written before the spawn so the module's first read of it already sees the
  // offset.
  if (clock_offset) {
    if (access(kFakeTimeLibrary, R_OK) != 0) {
      *error = std::string("no ") + kFakeTimeLibrary + " (Debian package libfaketime)";
      return false;
    }
    if (!SetClockOffset(device, *clock_offset, error)) return false;
    // libfaketime re-reads the file at most once a second and leaves the monotonic clock alone.
    process_options.environment = {std::string("LD_PRELOAD=") + kFakeTimeLibrary,
                                   "FAKETIME_TIMESTAMP_FILE=" + ClockFile(device),
                                   "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    run.clock_offsets_us.push_back(std::chrono::microseconds(*clock_offset).count());
  } else {
    run.clock_offsets_us.push_back(0);
  }
  std::vector<std::string> argv = {options_.pacewire_host};
  if (options_.play_time_clock) argv.push_back("--play-time-clock");
  run.started_wall_us = WallMicrosNow();
  run.process = lab_->Spawn(device, argv, error, process_options);
  // On failure no run is recorded and faked_clock keeps its value, though the offset file was
  // already written.
  if (run.process == nullptr) return false;
  state.faked_clock = clock_offset.has_value();
  state.runs.push_back(run);

  ChildProcess& module = *run.process;
  // The page setup order: schedule length, page length, sync id, then the device's own address.
  module.WriteLine(
      PageMessage("SET_TOTAL_SCHEDULE_PLAYTIME", std::to_string(options_.schedule_ms)));
  module.WriteLine(PageMessage("SET_TOTAL_PLAYTIME", std::to_string(options_.page_ms)));
  module.WriteLine(PageMessage("START_CLOCK_WITH_SYNC_ID", std::to_string(options_.sync_id)));
  module.WriteLine(PageMessage("SET_DEVICEIP", lab_->device(device).address));
  return true;
}

void PacewireGroup::Kill(size_t device) {
  Device& state = *devices_.at(device);
  if (!state.running()) return;
  Device::Run& run = state.runs.back();
  run.process->Kill();
  run.ended_wall_us = WallMicrosNow();
  // All output up to the kill is collected, so the final record is complete.
  run.process->FinishReading();
  ReadRun(device, state.runs.size() - 1);
}

bool PacewireGroup::SetClockOffset(size_t device, std::chrono::seconds clock_offset,
                                   std::string* error) {
  Device& state = *devices_.at(device);
  // Before a start any device may get its file; a running device must read it, so it must have
  // started under libfaketime.
  if (state.running() && !state.faked_clock) {
    *error = "device " + std::to_string(host_number(device)) + " runs on the machine's clock";
    return false;
  }
  // Written aside and renamed, so the library never reads half a file.
  const std::string file = ClockFile(device);
  {
    std::ofstream out(file + ".new");
    // The sign is always written: 3600 gives "+3600", -90 gives "-90".
    out << (clock_offset.count() < 0 ? "" : "+") << clock_offset.count() << "\n";
    if (!out) {
      *error = "cannot write " + file;
      return false;
    }
  }
  std::error_code renamed;
  // The temporary file is in the same folder, so the rename replaces the file in one step.
  std::filesystem::rename(file + ".new", file, renamed);
  if (renamed) {
    *error = "cannot write " + file + ": " + renamed.message();
    return false;
  }
  // An offset set before the start is recorded by Start itself.
  if (state.running()) {
    state.runs.back().clock_offsets_us.push_back(std::chrono::microseconds(clock_offset).count());
  }
  return true;
}

bool PacewireGroup::IsRunning(size_t device) const {
  return devices_.at(device)->running();
}

pid_t PacewireGroup::pid(size_t device) const {
  const Device& state = *devices_.at(device);
  return state.running() ? state.runs.back().process->pid() : -1;
}

// Const yet updating: devices_ holds pointers, so const does not reach the Device it changes.
const PageRun& PacewireGroup::ReadRun(size_t device, size_t run_index) const {
  Device::Run& run = devices_.at(device)->runs.at(run_index);
  PageRun& page = run.page;
  // Refreshed on every call, since the end stamp and offsets can change after the first read.
  page.device = device;
  page.host_number = host_number(device);
  page.started_wall_us = run.started_wall_us;
  page.ended_wall_us = run.ended_wall_us;
  page.clock_offsets_us = run.clock_offsets_us;
  const auto lines = run.process->output().SnapshotFrom(run.lines_read);
  run.lines_read += lines.size();
  for (const auto& line : lines) {
    // Each line's steady stamp is moved onto the wall clock by the difference read at creation.
    const int64_t read_wall_us = SteadyMicros(line.at) + wall_minus_steady_us_;
    // Parsing without exceptions: a malformed line becomes a discarded value, neither string nor
    // object, and is skipped.
    const nlohmann::json value = nlohmann::json::parse(line.value, nullptr, false);
    // String lines are log lines; only the two exact role texts count.
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      if (text == kParentLine) {
        run.parent = true;
        page.parent_announced_wall_us.push_back(read_wall_us);
      } else if (text == kChildLine) {
        run.parent = false;
      }
      continue;
    }
    if (!value.is_object()) continue;
    const auto play_time = value.find("SET_PLAYTIME");
    const auto elapsed = value.find("SET_ELAPSED_PAGES_PLAYTIME");
    if (play_time == value.end() || elapsed == value.end() || !play_time->is_string() ||
        !elapsed->is_string()) {
      continue;
    }
    ToldPosition told;
    told.read_wall_us = read_wall_us;
    // The schedule position: elapsed "20000" with play time "1234" gives 21234 ms.
    told.position_ms = std::atoll(elapsed->get_ref<const std::string&>().c_str()) +
                       std::atoll(play_time->get_ref<const std::string&>().c_str());
    if (const auto clock = value.find("PLAYTIME_CLOCK");
        clock != value.end() && clock->is_string()) {
      told.clock_wall_us = ClockMicros(clock->get<std::string>());
    }
    told.parent = run.parent;
    page.positions.push_back(told);
  }
  return page;
}

std::vector<PageRun> PacewireGroup::Runs() const {
  std::vector<PageRun> runs;
  for (size_t k = 0; k < devices_.size(); ++k) {
    for (size_t r = 0; r < devices_[k]->runs.size(); ++r) runs.push_back(ReadRun(k, r));
  }
  // Every run is refreshed first; the stable sort keeps device order for equal starts.
  std::stable_sort(runs.begin(), runs.end(), [](const PageRun& a, const PageRun& b) {
    return a.started_wall_us < b.started_wall_us;
  });
  return runs;
}

std::vector<size_t> PacewireGroup::Parents() const {
  std::vector<size_t> parents;
  for (size_t k = 0; k < devices_.size(); ++k) {
    // A killed device's last role does not count.
    if (!devices_[k]->running()) continue;
    ReadRun(k, devices_[k]->runs.size() - 1);
    if (devices_[k]->runs.back().parent) parents.push_back(k);
  }
  return parents;
}

std::optional<size_t> PacewireGroup::WaitForOneParent(std::chrono::milliseconds timeout) const {
  std::optional<size_t> parent;
  const bool settled = PollUntil(
      [&] {
        const std::vector<size_t> parents = Parents();
        if (parents.size() != 1) return false;
        // Every running device must also have told a position within the last 300 ms; the check
        // repeats every 50 ms.
        const int64_t since = WallMicrosNow() - 300000;
        for (size_t k = 0; k < devices_.size(); ++k) {
          if (!devices_[k]->running()) continue;
          const PageRun& run = ReadRun(k, devices_[k]->runs.size() - 1);
          if (run.positions.empty() || run.positions.back().read_wall_us < since) return false;
        }
        parent = parents.front();
        return true;
      },
      timeout, std::chrono::milliseconds(50));
  return settled ? parent : std::nullopt;
}

std::vector<ObservedSyncPacket> PacewireGroup::ObservedPackets() const {
  std::vector<ObservedSyncPacket> packets;
  // Each recorded datagram becomes one packet, its sender taken from the last number of the source
  // address.
  for (const auto& entry : observer_->received().Snapshot()) {
    packets.push_back({entry.value.kernel_arrival_wall_us,
                       static_cast<int>(LastAddressNumber(entry.value.source_address))});
  }
  return packets;
}

std::string PacewireGroup::Transcript(size_t device) const {
  const Device& state = *devices_.at(device);
  if (state.runs.empty()) return "(never started)";
  // Only the latest run's process is shown.
  return lab::Transcript(*state.runs.back().process);
}

}  // namespace lab
