// What a scenario does to the simulated LAN over virtual time: the wire's
// faults, partitions, restarts, clock steps and refused platform operations.
// Devices are named by their address, so a timeline can be written before any
// device exists (scenario::GroupRun schedules it as its devices start).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/faults.h"

namespace scenario {

// From from_us until the next window, datagrams between hosts meet these faults.
struct WireWindow {
  int64_t from_us = 0;
  sim::NetworkFaults faults;
};

// From from_us until heal_us, no datagram passes between an address of side_a
// and one of side_b. An empty side_b stands for every other device of the run.
struct PartitionFault {
  int64_t from_us = 0;
  int64_t heal_us = 0;
  std::vector<std::string> side_a;
  std::vector<std::string> side_b;
};

// The device's instance is destroyed at at_us and a fresh one starts down_us later.
struct RestartFault {
  std::string address;
  int64_t at_us = 0;
  int64_t down_us = 0;
};

// The device's wall clock is set delta_us ahead (behind when negative) at at_us.
struct ClockStepFault {
  std::string address;
  int64_t at_us = 0;
  int64_t delta_us = 0;
};

// The platform operations a refusal can hit, each with the injection point of
// a host's sim::FaultPlan that refuses it.
enum class PlatformOperation {
  kCreateSocket,
  kCreateResolver,
  kBind,
  kResolve,
  kSendImmediate,
  kSendCompletion,
  kReceive,
};
// "create_socket", "bind", ...
const char* PlatformOperationName(PlatformOperation operation);
sim::Injection& InjectionFor(sim::FaultPlan& plan, PlatformOperation operation);

// From at_us the device's platform lets `successes` attempts of the operation
// through, then refuses `count` of them with `code`.
struct RefusalFault {
  std::string address;
  int64_t at_us = 0;
  PlatformOperation operation = PlatformOperation::kBind;
  int successes = 0;
  int count = 1;
  int32_t code = 0;
};

struct FaultTimeline {
  std::vector<WireWindow> wire;
  std::vector<PartitionFault> partitions;
  std::vector<RestartFault> restarts;
  std::vector<ClockStepFault> clock_steps;
  std::vector<RefusalFault> refusals;
};

// The addresses the partition's second side stands for among `addresses`, the
// run's devices: side_b itself, or when it is empty every address not on side_a,
// in the order of `addresses`.
std::vector<std::string> OtherSide(const PartitionFault& partition,
                                   const std::vector<std::string>& addresses);

}  // namespace scenario
