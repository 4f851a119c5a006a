#include "tools/lab_chaos/lab_wire.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "lab/netns_lab.h"

namespace lab_chaos {
namespace {

bool Contains(const std::vector<size_t>& items, size_t item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string AddressSet(const std::vector<size_t>& devices,
                       const std::vector<std::string>& addresses) {
  std::string set;
  for (const size_t device : devices) set += (set.empty() ? "" : ", ") + addresses[device];
  return "{ " + set + " }";
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

NftablesWire::NftablesWire(lab::NetnsLab& lab, std::vector<size_t> devices, std::string work_dir)
    : lab_(lab),
      devices_(std::move(devices)),
      work_dir_(std::move(work_dir)),
      applied_rules_(devices_.size()),
      applied_limits_(devices_.size(), 0) {}

std::string NftablesWire::RulesFor(size_t device, const WireState& state,
                                   const std::vector<std::string>& addresses) {
  // The table is made empty and filled in one transaction: first an add (so
  // that the delete finds it), then the delete, then the new table.
  std::string rules = "table inet lab_wire\ndelete table inet lab_wire\n";
  rules += "table inet lab_wire {\n  chain input {\n    type filter hook input priority 0;\n";
  for (const WireState::Cut& cut : state.cuts) {
    const std::vector<size_t>* other = nullptr;
    if (Contains(cut.side_a, device)) other = &cut.side_b;
    if (Contains(cut.side_b, device)) other = &cut.side_a;
    if (other != nullptr && !other->empty()) {
      rules += "    ip saddr " + AddressSet(*other, addresses) + " drop\n";
    }
  }
  if (state.loss_percent > 0 && Contains(state.lossy, device)) {
    rules += "    meta l4proto udp numgen random mod 100 < " + std::to_string(state.loss_percent) +
             " drop\n";
  }
  rules += "  }\n}\n";
  return rules;
}

bool NftablesWire::ApplyTo(size_t k, const WireState& state,
                           const std::vector<std::string>& addresses, std::string* error) {
  const size_t device = devices_[k];
  const std::string rules = RulesFor(device, state, addresses);
  if (rules != applied_rules_[k]) {
    const std::string path = work_dir_ + "/wire-" + std::to_string(device) + ".nft";
    std::ofstream(path) << rules;
    const lab::CommandResult result =
        lab_.RunInNamespace(device, {lab::FindProgram("nft"), "-f", path});
    if (!result.succeeded()) {
      *error = "nft in device " + std::to_string(device) + ": " + FirstLine(result.error);
      return false;
    }
    applied_rules_[k] = rules;
  }
  int64_t limit = 0;
  for (const WireState::Limit& wanted : state.limits) {
    if (wanted.device == device) limit = wanted.kbit_per_second;
  }
  if (limit != applied_limits_[k]) {
    const std::string tc = lab::FindProgram("tc");
    std::vector<std::string> command =
        limit > 0 ? std::vector<std::string>{tc,      "qdisc", "replace",
                                             "dev",   "eth0",  "root",
                                             "tbf",   "rate",  std::to_string(limit) + "kbit",
                                             "burst", "4kb",   "latency",
                                             "200ms"}
                  : std::vector<std::string>{tc, "qdisc", "del", "dev", "eth0", "root"};
    const lab::CommandResult result = lab_.RunInNamespace(device, command);
    if (!result.succeeded()) {
      *error = "tc in device " + std::to_string(device) + ": " + FirstLine(result.error);
      return false;
    }
    applied_limits_[k] = limit;
  }
  return true;
}

bool NftablesWire::Apply(const WireState& state, std::string* error) {
  std::vector<std::string> addresses;
  for (const lab::LabDevice& device : lab_.devices()) addresses.push_back(device.address);
  // One thread per device: a change lands on every device at about the same
  // moment, and a busy machine does not hold the run's clock up by a command
  // per device. Each thread touches only its own device's entries.
  std::vector<std::string> errors(devices_.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < devices_.size(); ++k) {
    threads.emplace_back([&, k] { ApplyTo(k, state, addresses, &errors[k]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& problem : errors) {
    if (!problem.empty()) {
      *error = problem;
      return false;
    }
  }
  return true;
}

std::string NftablesWire::Describe() const {
  return "kernel bridge; loss and partitions by nftables in each device, rate limits by tbf";
}

}  // namespace lab_chaos
