// How fast the simulated LAN runs a venue: Pacewire devices with reference
// pages (what lansim runs), in sync groups of ten, each group's parent
// broadcasting every 100 ms to its /24 and every device of that /24 turning
// each sync datagram it hears, from any group, into a page message. Measured
// after the groups have settled, in virtual seconds per CPU second: the
// scheduler is single-threaded, and CPU time does not count what other
// processes on a shared machine take. The trace keeps its digest, as in lansim.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "scenario/group_run.h"

namespace {

constexpr size_t kGroupDevices = 10;
constexpr size_t kGroupsPerSubnet = 25;  // 250 devices of a /24

// Groups of ten consecutive devices, 25 groups to a /24: 10.0.0.1-10.0.0.250,
// then 10.0.1.1-..., so that no group spans two subnets.
std::vector<scenario::DeviceSetup> Venue(size_t devices) {
  std::vector<scenario::DeviceSetup> setups;
  for (size_t device = 0; device < devices; ++device) {
    const size_t group = device / kGroupDevices;
    scenario::DeviceSetup setup;
    setup.address =
        "10.0." + std::to_string(group / kGroupsPerSubnet) + "." +
        std::to_string((group % kGroupsPerSubnet) * kGroupDevices + device % kGroupDevices + 1);
    setup.sync_id = static_cast<int32_t>(group + 1);
    setup.schedule_ms = {10000, 15000, 5000};
    setups.push_back(std::move(setup));
  }
  return setups;
}

// Arguments: devices, virtual seconds per iteration.
void BM_Venue(benchmark::State& state) {
  const auto devices = static_cast<size_t>(state.range(0));
  const int64_t virtual_seconds = state.range(1);
  scenario::GroupRun run(Venue(devices));
  run.StartDevicesDueNow();
  run.RunUntil(10 * sim::kSecondUs);  // settle: one parent per group

  for (auto _ : state) run.RunUntil(run.now_us() + virtual_seconds * sim::kSecondUs);

  const double simulated =
      static_cast<double>(virtual_seconds) * static_cast<double>(state.iterations());
  state.counters["virtual_s_per_cpu_s"] =
      benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Venue)
    ->ArgNames({"devices", "virtual_s"})
    ->Args({10, 100})
    ->Args({100, 20})
    ->Args({1000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
