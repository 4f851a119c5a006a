// What the wire of a lab run does at a given moment, and the interface that
// makes it so. The runner only says what the wire should be (loss, partitions,
// rate limits); how is the business of the wire: NftablesWire does it with
// nftables and tc inside the device namespaces on the kernel bridge; a switch
// on TAP devices, which can also delay, duplicate and reorder, can take its
// place behind the same interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lab {
class NetnsLab;
}

namespace lab_chaos {

struct WireState {
  // Each datagram a device receives is dropped with this probability, in
  // percent; `lossy` lists the device indices it applies to.
  int loss_percent = 0;
  std::vector<size_t> lossy;
  // No datagram passes between a device of one side and one of the other.
  struct Cut {
    std::vector<size_t> side_a;
    std::vector<size_t> side_b;
  };
  std::vector<Cut> cuts;
  // Devices whose outgoing link is limited, in kbit/s.
  struct Limit {
    size_t device = 0;
    int64_t kbit_per_second = 0;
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

// Loss by `numgen random` and cuts by source address in an input chain of
// each device namespace; rate limits by a tbf qdisc on the device's eth0.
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
