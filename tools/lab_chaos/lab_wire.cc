/*
 * Turns a WireState into fault settings on one of two wires. TapSwitchWire renders the whole state
 * as switch command lines that begin with "clear" and sends them in one call, and skips the call
 * when the state equals the one it last applied. NftablesWire builds, for each device it manages,
 * an nft rule file (cuts by source address, random UDP loss) and a tbf rate, and runs nft and tc
 * inside that device's namespace from one thread per device. It remembers per device what it last
 * applied, so unchanged rules or limits are not run again. WireName and WireNamed map kinds to
 * their command-line names, and DefaultWire chooses between them by whether the TUN device can be
 * opened for reading and writing.
 */
#include "tools/lab_chaos/lab_wire.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "lab/netns_lab.h"
#include "lab/tap_device.h"

namespace lab_chaos {
namespace {

bool Contains(const std::vector<size_t>& items, size_t item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string AddressSet(const std::vector<size_t>& devices,
                       const std::vector<std::string>& addresses) {
  std::string set;
  // Device indices index `addresses` directly; devices {1, 3} give "{ addresses[1], addresses[3]
  // }", in the set syntax nft expects.
  for (const size_t device : devices) set += (set.empty() ? "" : ", ") + addresses[device];
  return "{ " + set + " }";
}

std::string FirstLine(const std::string& text) {
  // With no newline, find returns npos and substr keeps the whole text.
  return text.substr(0, text.find('\n'));
}

// "0,2,5": the switch's way to name several ports.
std::string PortList(const std::vector<size_t>& ports) {
  std::string list;
  for (const size_t port : ports) {
    if (!list.empty()) list += ',';
    list += std::to_string(port);
  }
  return list;
}

std::vector<size_t> EveryPort(size_t port_count) {
  std::vector<size_t> ports(port_count);
  for (size_t port = 0; port < port_count; ++port) ports[port] = port;
  return ports;
}

// The settings of a "set" command for the datagram faults of `state`, each
// one only when it does something; empty for a clean wire.
std::string DatagramSettings(const WireState& state) {
  std::string settings;
  auto add = [&](bool given, const std::string& setting) {
    if (given) settings += " " + setting;
  };
  // Each fault appears only when positive, e.g. loss 5 and delay 2000 give " loss 5% delay
  // 2000us"; reordering needs both a percent and a hold to appear.
  add(state.loss_percent > 0, "loss " + std::to_string(state.loss_percent) + "%");
  add(state.delay_us > 0, "delay " + std::to_string(state.delay_us) + "us");
  add(state.jitter_us > 0, "jitter " + std::to_string(state.jitter_us) + "us");
  add(state.duplicate_percent > 0, "duplicate " + std::to_string(state.duplicate_percent) + "%");
  add(state.reorder_percent > 0 && state.reorder_hold_us > 0,
      "reorder " + std::to_string(state.reorder_percent) + "% " +
          std::to_string(state.reorder_hold_us) + "us");
  return settings;
}

}  // namespace

std::string_view WireName(WireKind kind) {
  return kind == WireKind::kTapSwitch ? "tap-switch" : "nftables";
}

std::optional<WireKind> WireNamed(std::string_view name) {
  for (const WireKind kind : {WireKind::kTapSwitch, WireKind::kNftables}) {
    if (WireName(kind) == name) return kind;
  }
  return std::nullopt;
}

WireKind DefaultWire() {
  return access(lab::kTunDevicePath, R_OK | W_OK) == 0 ? WireKind::kTapSwitch : WireKind::kNftables;
}

TapSwitchWire::TapSwitchWire(lab::NetnsLab& lab) : lab_(lab) {}

std::vector<std::string> TapSwitchWire::CommandsFor(const WireState& state, size_t port_count) {
  // The leading "clear" resets every link, so a fault the new state leaves out does not survive
  // from the state before.
  std::vector<std::string> commands = {"clear"};
  const std::string every_port = PortList(EveryPort(port_count));
  const std::string settings = DatagramSettings(state);
  // Datagram faults go on the links from every port to each receiver: 3 ports, receivers {1}, loss
  // 10 give "set 0,1,2>1 loss 10%". With no settings or no receivers, no set line is sent.
  if (!settings.empty() && !state.receivers.empty()) {
    commands.push_back("set " + every_port + ">" + PortList(state.receivers) + settings);
  }
  for (const WireState::Cut& cut : state.cuts) {
    // A cut with an empty side separates nothing and is left out.
    if (cut.side_a.empty() || cut.side_b.empty()) continue;
    commands.push_back("partition " + PortList(cut.side_a) + "/" + PortList(cut.side_b));
  }
  for (const WireState::Limit& limit : state.limits) {
    // A limit of zero or less means no limit; after "clear" that link is unlimited. For example,
    // 64 kbit/s on device 2 with 3 ports gives "set 2>0,1,2 rate 8000B/s".
    if (limit.kbit_per_second <= 0) continue;
    // kbit/s to bytes a second: 1000 bits a kbit, 8 bits a byte.
    commands.push_back("set " + std::to_string(limit.device) + ">" + every_port + " rate " +
                       std::to_string(limit.kbit_per_second * 125) + "B/s");
  }
  return commands;
}

bool TapSwitchWire::Apply(const WireState& state, std::string* error) {
  // applied_ starts empty, so the first call always sends. The comparison is member by member and
  // in vector order, so the same faults listed in another order count as a change and are sent
  // again.
  if (applied_ == state) return true;
  if (!lab_.CommandTapSwitchAtOnce(CommandsFor(state, lab_.devices().size()), error)) {
    *error = "TAP switch: " + *error;
    return false;
  }
  // Recorded only after the switch took the batch, so a state that failed is sent again on the
  // next call.
  applied_ = state;
  return true;
}

std::string TapSwitchWire::Describe() const {
  return "the lab's TAP switch; loss, delay, jitter, duplicates and reordering on the links to "
         "each device, partitions, rate limits on the links from a device";
}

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
  // A device inside a cut drops input from every address on the other side. If it is listed on
  // both sides, the side_b check comes second and wins, so it drops the addresses of side_a.
  for (const WireState::Cut& cut : state.cuts) {
    const std::vector<size_t>* other = nullptr;
    if (Contains(cut.side_a, device)) other = &cut.side_b;
    if (Contains(cut.side_b, device)) other = &cut.side_a;
    if (other != nullptr && !other->empty()) {
      rules += "    ip saddr " + AddressSet(*other, addresses) + " drop\n";
    }
  }
  // Loss applies only to UDP arriving at a receiver; numgen random mod 100 < p drops about p of
  // every 100 datagrams. Delay, jitter, duplicates and reordering produce no rules here.
  if (state.loss_percent > 0 && Contains(state.receivers, device)) {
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
  // applied_rules_ starts as empty strings, which never equal a generated table, so the first call
  // always runs nft for every device.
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
  // When several limits name the same device, the last one counts.
  for (const WireState::Limit& wanted : state.limits) {
    if (wanted.device == device) limit = wanted.kbit_per_second;
  }
  // applied_limits_ starts at 0, so a state with no limit runs no tc at first. Dropping from a
  // limit to 0 runs "qdisc del" to remove the tbf.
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
  // The list is indexed by the lab's device index, which is what RulesFor and AddressSet expect.
  for (const lab::LabDevice& device : lab_.devices()) addresses.push_back(device.address);
  // One thread per device: a change lands on every device at about the same
  // moment, and a busy machine does not hold the run's clock up by a command
  // per device. Each thread touches only its own device's entries.
  std::vector<std::string> errors(devices_.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < devices_.size(); ++k) {
    // The threads capture state, addresses and errors by reference; these outlive them because
    // every thread is joined before Apply returns.
    threads.emplace_back([&, k] { ApplyTo(k, state, addresses, &errors[k]); });
  }
  for (std::thread& thread : threads) thread.join();
  // Only the first error in devices_ order is reported. Other devices may already have their new
  // rules and their applied entries updated, so a later call redoes only the ones that differ.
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
