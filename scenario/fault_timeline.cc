/*
 * Maps each PlatformOperation to its printable name and to the matching injection point of a
 * sim::FaultPlan, and works out the devices on a partition's second side. The two switches list
 * the same seven operations, so a new operation needs a case in both.
 */
#include "scenario/fault_timeline.h"

#include <algorithm>

namespace scenario {

const char* PlatformOperationName(PlatformOperation operation) {
  switch (operation) {
    case PlatformOperation::kCreateSocket:
      return "create_socket";
    case PlatformOperation::kCreateResolver:
      return "create_resolver";
    case PlatformOperation::kBind:
      return "bind";
    case PlatformOperation::kResolve:
      return "resolve";
    case PlatformOperation::kSendImmediate:
      return "send_immediate";
    case PlatformOperation::kSendCompletion:
      return "send_completion";
    case PlatformOperation::kReceive:
      return "receive";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

sim::Injection& InjectionFor(sim::FaultPlan& plan, PlatformOperation operation) {
  switch (operation) {
    case PlatformOperation::kCreateSocket:
      return plan.create_socket;
    case PlatformOperation::kCreateResolver:
      return plan.create_resolver;
    case PlatformOperation::kBind:
      return plan.bind;
    case PlatformOperation::kResolve:
      return plan.resolve;
    case PlatformOperation::kSendImmediate:
      return plan.send_immediate;
    case PlatformOperation::kSendCompletion:
      return plan.send_completion;
    case PlatformOperation::kReceive:
      return plan.receive;
  }
  // Falls back to the bind injection for a value outside the enumerators.
  return plan.bind;
}

std::vector<std::string> OtherSide(const PartitionFault& partition,
                                   const std::vector<std::string>& addresses) {
  // A non-empty side_b is returned as given, even if it names addresses that are also on side_a.
  if (!partition.side_b.empty()) return partition.side_b;
  std::vector<std::string> others;
  for (const auto& address : addresses) {
    const auto& side_a = partition.side_a;
    // Each address is checked against side_a by linear search, and a repeated address in addresses
    // is kept as often as it appears.
    if (std::find(side_a.begin(), side_a.end(), address) == side_a.end()) {
      others.push_back(address);
    }
  }
  return others;
}

}  // namespace scenario
