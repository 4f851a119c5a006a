// What the wire of a lab run does at a given moment, and the interface that
// makes it so. The runner only says what the wire should be (loss, delay,
// jitter, duplicates, reordering, partitions, rate limits); how is the
// business of the wire: TapSwitchWire does all of it on the lab's own switch
// (lab/tap_switch.h) in place of the kernel bridge; NftablesWire does loss,
// partitions and rate limits with nftables and tc inside the device
// namespaces on the kernel bridge, which cannot delay, duplicate or reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab {
class NetnsLab;
}

namespace lab_chaos {

struct WireState {
  // What happens to each datagram a device of `receivers` (device indices)
  // receives: dropped with loss_percent (percent); delayed by delay_us plus a
  // uniform jitter of up to jitter_us; delivered once more with
  // duplicate_percent; held back reorder_hold_us more with reorder_percent.
  int loss_percent = 0;
  int64_t delay_us = 0;
  int64_t jitter_us = 0;
  int duplicate_percent = 0;
  int reorder_percent = 0;
  int64_t reorder_hold_us = 0;
  std::vector<size_t> receivers;
  // No datagram passes between a device of one side and one of the other.
  struct Cut {
    std::vector<size_t> side_a;
    std::vector<size_t> side_b;
    friend bool operator==(const Cut&, const Cut&) = default;
  };
  std::vector<Cut> cuts;
  // Devices whose outgoing link is limited, in kbit/s.
  struct Limit {
    size_t device = 0;
    int64_t kbit_per_second = 0;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  std::vector<Limit> limits;

  friend bool operator==(const WireState&, const WireState&) = default;
};

class LabWire {
 public:
  virtual ~LabWire() = default;
  // Makes the wire what `state` says; false with `error` when it could not.
  virtual bool Apply(const WireState& state, std::string* error) = 0;
  // What this wire can do, for the run's report.
  virtual std::string Describe() const = 0;
};

// The wires a run can have, by their command-line names.
enum class WireKind { kTapSwitch, kNftables };
std::string_view WireName(WireKind kind);
std::optional<WireKind> WireNamed(std::string_view name);
// The TAP switch where this machine lets the lab make TAP devices, else the
// nftables wire.
WireKind DefaultWire();

// Every fault of WireState on the lab's TAP switch, whose ports are the lab's
// devices: the datagram faults on the links to each receiver, cuts as
// partitions both ways, a rate limit on every link from the device (each link
// queues on its own, where tbf queues the device's whole output). Each state
// goes to the switch as one batch that starts with "clear", so the switch
// takes the whole change between two frames and no link keeps a fault of the
// state before.
class TapSwitchWire : public LabWire {
 public:
  explicit TapSwitchWire(lab::NetnsLab& lab);
  bool Apply(const WireState& state, std::string* error) override;
  std::string Describe() const override;

  // The command lines (lab/tap_switch_commands.h) that make a switch of
  // `port_count` ports what `state` says, whatever it was before.
  static std::vector<std::string> CommandsFor(const WireState& state, size_t port_count);

 private:
  lab::NetnsLab& lab_;
  std::optional<WireState> applied_;
};

// Loss by `numgen random` and cuts by source address in an input chain of
// each device namespace; rate limits by a tbf qdisc on the device's eth0.
// Delay, jitter, duplicates and reordering are left out: the kernel here has
// no qdisc for them.
class NftablesWire : public LabWire {
 public:
  // `devices` are the lab's device indices the wire manages, `work_dir` a
  // folder for the rule files.
  NftablesWire(lab::NetnsLab& lab, std::vector<size_t> devices, std::string work_dir);
  bool Apply(const WireState& state, std::string* error) override;
  std::string Describe() const override;

  // The rules one device gets for `state`, as `nft -f` reads them.
  static std::string RulesFor(size_t device, const WireState& state,
                              const std::vector<std::string>& addresses);

 private:
  // Makes the wire of devices_[k] what `state` says.
  bool ApplyTo(size_t k, const WireState& state, const std::vector<std::string>& addresses,
               std::string* error);

  lab::NetnsLab& lab_;
  std::vector<size_t> devices_;
  std::string work_dir_;
  std::vector<std::string> applied_rules_;  // per entry of devices_
  std::vector<int64_t> applied_limits_;     // kbit/s, 0 for none
};

}  // namespace lab_chaos
