// pw-receive-bench: what pacewire-host costs per received datagram and at rest,
// on the real backend, in network namespaces of its own.
//
// The receive path: one sender throws the same traffic (sync packets of other
// groups, at a fixed rate) first at a plain recvfrom loop, then at
// pacewire-host playing alone (no group), then at pacewire-host in a sync group,
// where every datagram gives the page a play-time line. For each it prints the
// CPU time per datagram taken in: the loop's own thread time, and the host's
// process time beyond what it uses at rest over the same span, divided by the
// datagrams the kernel queued on its socket.
//
// At rest: a parent and a child of one group, idle, each in a namespace: CPU
// as a share of one core, threads and resident memory.
//
// Needs root for the namespaces; exits 77 where they cannot be made, 1 when a
// step fails, 0 otherwise.
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "lab/flood_datagrams.h"
#include "lab/flooder.h"
#include "lab/netns_entry.h"
#include "lab/netns_lab.h"
#include "lab/page_lines.h"
#include "lab/process_figures.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kSyncPort = 47475;
constexpr int32_t kGroup = 5;
constexpr const char* kLongPlayMs = "6000000";  // no page ends during a run
constexpr std::string_view kSocketsUpLine = R"("[LOG]: UDPReceiver: Successfully created.")";
constexpr std::string_view kParentLine = R"("[LOG]: Device is set to parent")";

struct Options {
  std::string pacewire_host = PACEWIRE_HOST_PATH;
  uint64_t rate = 10000;  // datagrams per second
  double traffic_s = 5;
  double idle_s = 30;
  uint32_t seed = 20240601;
};

milliseconds Ms(double seconds) {
  return milliseconds(static_cast<int64_t>(seconds * 1000));
}

int64_t ThreadCpuNanos() {
  timespec used;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

std::optional<int64_t> ProcessCpu(pid_t pid) {
  return lab::ProcessCpuNanos(pid);
}

// A pacewire-host in one lab device, its page lines counted as they come.
class Device {
 public:
  static std::unique_ptr<Device> Start(lab::NetnsLab& lab, size_t index, const Options& options,
                                       std::string* error) {
    auto device = std::unique_ptr<Device>(new Device);
    Device* self = device.get();
    device->process_ = lab.Spawn(
        index, {options.pacewire_host}, error,
        {.on_line = [self](std::string_view line, Clock::time_point) { self->OnLine(line); }});
    if (!device->process_) return nullptr;
    return device;
  }

  // Plays alone (sync ID -1) or in `group`, with `address` as its own.
  void Play(const std::string& address, int32_t group) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"SET_TOTAL_SCHEDULE_PLAYTIME", kLongPlayMs},
             {"SET_TOTAL_PLAYTIME", kLongPlayMs},
             {"START_CLOCK_WITH_SYNC_ID", std::to_string(group)},
             {"SET_DEVICEIP", address}}) {
      process_->WriteLine(lab::PageMessage(key, value));
    }
  }

  bool WaitFor(const std::atomic<bool>& flag, milliseconds patience) const {
    const Clock::time_point until = Clock::now() + patience;
    while (!flag.load()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }
  bool WaitForSockets(milliseconds patience) const { return WaitFor(sockets_up_, patience); }
  bool WaitForParent(milliseconds patience) const { return WaitFor(parent_, patience); }

  pid_t pid() const { return process_->pid(); }
  uint64_t lines() const { return lines_.load(); }
  void Stop() { process_->Stop(milliseconds(3000)); }

 private:
  Device() = default;
  void OnLine(std::string_view line) {
    lines_.fetch_add(1);
    if (line == kSocketsUpLine) sockets_up_.store(true);
    if (line == kParentLine) parent_.store(true);
  }

  lab::ChildProcess* process_ = nullptr;
  std::atomic<uint64_t> lines_{0};
  std::atomic<bool> sockets_up_{false};
  std::atomic<bool> parent_{false};
};

struct Cost {
  std::string what;
  uint64_t sent = 0;
  uint64_t taken_in = 0;
  uint64_t page_lines = 0;
  double us_per_datagram = 0;
};

// The same traffic every time: sync packets of groups other than kGroup.
lab::DatagramPool Traffic(uint32_t seed) {
  lab::PacewireMix mix;
  mix.garbage_percent = 0;
  mix.foreign_sync_percent = 100;
  mix.set_monitoring_percent = 0;
  mix.group_sync_id = kGroup;
  return lab::MakePacewirePool(mix, 1024, seed);
}

// A plain loop: recvfrom on a socket in the device's namespace, on a thread of
// this program, timed by that thread's CPU clock.
std::optional<Cost> PlainLoopCost(lab::NetnsLab& lab, lab::Flooder& flooder,
                                  const lab::DatagramPool& pool, const Options& options,
                                  std::string* error) {
  const int fd = lab::UdpSocketInsideNetns(lab.device(0).netns, error);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSyncPort);
  const timeval wake_every{0, 100000};  // to see the end of the traffic
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake_every, sizeof wake_every) != 0) {
    *error = "cannot bind the plain loop's socket";
    close(fd);
    return std::nullopt;
  }
  std::atomic<bool> stop{false};
  uint64_t received = 0;
  int64_t cpu_ns = 0;
  std::thread loop([&] {
    char buffer[2048];
    sockaddr_in source;
    const int64_t start = ThreadCpuNanos();
    while (!stop.load(std::memory_order_relaxed)) {
      socklen_t length = sizeof source;
      if (recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length) >=
          0) {
        ++received;
      }
    }
    cpu_ns = ThreadCpuNanos() - start;
  });
  lab::FloodStats stats;
  const bool ran = flooder.Run(pool, {{lab.device(0).address, kSyncPort}}, Ms(options.traffic_s),
                               options.rate, &stats, error);
  std::this_thread::sleep_for(milliseconds(300));
  stop.store(true);
  loop.join();
  close(fd);
  if (!ran) return std::nullopt;
  // The loop's wake-ups at rest (one per 100 ms) are a few µs in all: left in.
  Cost cost{"plain recvfrom loop", stats.total_sent, received, 0, 0};
  if (received > 0) cost.us_per_datagram = static_cast<double>(cpu_ns) / 1000.0 / received;
  return cost;
}

// pacewire-host in device 0, at rest for the span of the traffic and then
// under it: its extra CPU time per datagram taken in.
std::optional<Cost> HostCost(lab::NetnsLab& lab, lab::Flooder& flooder,
                             const lab::DatagramPool& pool, const Options& options, int32_t group,
                             std::string* error) {
  std::unique_ptr<Device> device = Device::Start(lab, 0, options, error);
  if (!device) return std::nullopt;
  device->Play(lab.device(0).address, group);
  if (!device->WaitForSockets(milliseconds(30000))) {
    *error = "pacewire-host did not open its receiver";
    return std::nullopt;
  }
  // Settled: a sync device has taken the parent role by its 32nd tick.
  std::this_thread::sleep_for(milliseconds(group < 0 ? 1000 : 4000));
  const pid_t pid = device->pid();

  const auto rest_start = ProcessCpu(pid);
  const Clock::time_point rest_from = Clock::now();
  std::this_thread::sleep_for(Ms(options.traffic_s));
  const auto rest_end = ProcessCpu(pid);
  const double rest_s = std::chrono::duration<double>(Clock::now() - rest_from).count();

  const lab::UdpCounters before = lab::UdpCountersOf(pid);
  const uint64_t lines_before = device->lines();
  const auto busy_start = ProcessCpu(pid);
  const Clock::time_point busy_from = Clock::now();
  lab::FloodStats stats;
  const bool ran = flooder.Run(pool, {{lab.device(0).address, kSyncPort}}, Ms(options.traffic_s),
                               options.rate, &stats, error);
  std::this_thread::sleep_for(milliseconds(300));
  const auto busy_end = ProcessCpu(pid);
  const double busy_s = std::chrono::duration<double>(Clock::now() - busy_from).count();
  const lab::UdpCounters after = lab::UdpCountersOf(pid);
  const uint64_t lines = device->lines() - lines_before;
  device->Stop();
  if (!ran) return std::nullopt;
  if (!rest_start || !rest_end || !busy_start || !busy_end) {
    *error = "pacewire-host ended during the run";
    return std::nullopt;
  }

  Cost cost{group < 0 ? "pacewire-host, no group" : "pacewire-host, sync group, page line each",
            stats.total_sent, after.in_datagrams - before.in_datagrams, lines, 0};
  const double rest_ns_per_s = static_cast<double>(*rest_end - *rest_start) / rest_s;
  const double extra_ns = static_cast<double>(*busy_end - *busy_start) - rest_ns_per_s * busy_s;
  if (cost.taken_in > 0) cost.us_per_datagram = extra_ns / 1000.0 / cost.taken_in;
  return cost;
}

struct AtRest {
  std::string role;
  double core_percent = 0;
  double waits_per_s = 0;      // a thread went to sleep, to be woken again
  double preempted_per_s = 0;  // a thread lost the CPU while it had work
  int threads = 0;
  long rss_kb = 0;
};

// A parent (device 0, started first) and a child (device 2) of one group, idle.
std::optional<std::vector<AtRest>> IdleFigures(lab::NetnsLab& lab, const Options& options,
                                               std::string* error) {
  std::unique_ptr<Device> parent = Device::Start(lab, 0, options, error);
  if (!parent) return std::nullopt;
  parent->Play(lab.device(0).address, kGroup);
  if (!parent->WaitForParent(milliseconds(30000))) {
    *error = "the first device never became parent";
    return std::nullopt;
  }
  std::unique_ptr<Device> child = Device::Start(lab, 2, options, error);
  if (!child) return std::nullopt;
  child->Play(lab.device(2).address, kGroup);
  if (!child->WaitForSockets(milliseconds(30000))) {
    *error = "the second device did not open its receiver";
    return std::nullopt;
  }
  std::this_thread::sleep_for(milliseconds(2000));

  const std::vector<std::pair<std::string, Device*>> devices = {{"parent", parent.get()},
                                                                {"child", child.get()}};
  std::vector<std::optional<int64_t>> start;
  std::vector<lab::ContextSwitches> switches_start;
  for (const auto& [role, device] : devices) {
    start.push_back(ProcessCpu(device->pid()));
    switches_start.push_back(lab::ContextSwitchesOf(device->pid()));
  }
  const Clock::time_point from = Clock::now();
  std::this_thread::sleep_for(Ms(options.idle_s));
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  std::vector<AtRest> figures;
  for (size_t i = 0; i < devices.size(); ++i) {
    const pid_t pid = devices[i].second->pid();
    const std::optional<int64_t> end = ProcessCpu(pid);
    const lab::ContextSwitches switches = lab::ContextSwitchesOf(pid);
    if (!start[i] || !end) {
      *error = "a device ended while at rest";
      return std::nullopt;
    }
    figures.push_back(
        {devices[i].first,
         static_cast<double>(*end - *start[i]) / 1e7 / seconds,  // ns/s -> % of 1e9
         static_cast<double>(switches.waits - switches_start[i].waits) / seconds,
         static_cast<double>(switches.preempted - switches_start[i].preempted) / seconds,
         lab::ThreadCount(pid), lab::ResidentKb(pid)});
  }
  if (parent->WaitForParent(milliseconds(0)) && child->WaitForParent(milliseconds(0))) {
    *error = "both devices took the parent role";
    return std::nullopt;
  }
  child->Stop();
  parent->Stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app(
      "Prints pacewire-host's CPU per received datagram against a plain recvfrom loop, and its "
      "CPU, threads and memory at rest, in network namespaces.",
      "pw-receive-bench");
  app.add_option("--pacewire-host", options.pacewire_host, "path of pacewire-host")
      ->check(CLI::ExistingFile);
  app.add_option("--rate", options.rate, "datagrams per second sent at each receiver")
      ->check(CLI::Range(100, 1000000));
  app.add_option("--traffic", options.traffic_s, "seconds of traffic per receiver")
      ->check(CLI::Range(1.0, 600.0));
  app.add_option("--idle", options.idle_s, "seconds a parent and a child are watched at rest")
      ->check(CLI::Range(1.0, 3600.0));
  app.add_option("--seed", options.seed, "seed of the traffic");
  CLI11_PARSE(app, argc, argv);

  lab::LabProblem lab_problem;
  // Device 0 receives, device 1 sends, device 2 is the child at rest.
  auto lab = lab::NetnsLab::Create({.host_numbers = {1, 2, 3}, .tag = "recv"}, &lab_problem);
  if (!lab) {
    std::fprintf(stderr, "pw-receive-bench: %s%s\n",
                 lab_problem.kind == lab::LabProblem::kCannotMakeNamespaces ? "skipped: " : "",
                 lab_problem.reason.c_str());
    return lab_problem.kind == lab::LabProblem::kCannotMakeNamespaces ? 77 : 1;
  }
  std::string error;
  const auto fail = [&] {
    std::fprintf(stderr, "pw-receive-bench: %s\n", error.c_str());
    return 1;
  };
  const std::unique_ptr<lab::Flooder> flooder = lab::Flooder::Open(lab->device(1).netns, &error);
  if (!flooder) return fail();
  const lab::DatagramPool traffic = Traffic(options.seed);

  std::printf("pacewire-host: %s\n", options.pacewire_host.c_str());
  std::printf("Receive path: sync packets of other groups, 48 bytes, %llu/s for %.1f s each\n",
              static_cast<unsigned long long>(options.rate), options.traffic_s);
  std::vector<Cost> costs;
  const std::optional<Cost> plain = PlainLoopCost(*lab, *flooder, traffic, options, &error);
  if (!plain) return fail();
  costs.push_back(*plain);
  for (const int32_t group : {-1, kGroup}) {
    const std::optional<Cost> cost = HostCost(*lab, *flooder, traffic, options, group, &error);
    if (!cost) return fail();
    costs.push_back(*cost);
  }
  for (const Cost& cost : costs) {
    std::printf("  %-44s %7.2f us/datagram  x%5.2f the plain loop  (%llu sent, %llu taken in",
                cost.what.c_str(), cost.us_per_datagram,
                plain->us_per_datagram > 0 ? cost.us_per_datagram / plain->us_per_datagram : 0,
                static_cast<unsigned long long>(cost.sent),
                static_cast<unsigned long long>(cost.taken_in));
    if (cost.page_lines > 0) {
      std::printf(", %llu page lines", static_cast<unsigned long long>(cost.page_lines));
    }
    std::printf(")\n");
  }

  const auto idle = IdleFigures(*lab, options, &error);
  if (!idle) return fail();
  std::printf("At rest, one group, %.0f s:\n", options.idle_s);
  for (const AtRest& device : *idle) {
    std::printf(
        "  %-7s %6.3f %% of a core  %5.1f wake-ups/s  %5.1f preempted/s  %2d threads  %6.1f MB "
        "resident\n",
        device.role.c_str(), device.core_percent, device.waits_per_s, device.preempted_per_s,
        device.threads, static_cast<double>(device.rss_kb) / 1024.0);
  }
  return 0;
}
