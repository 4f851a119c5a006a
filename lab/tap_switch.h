// The lab's own Ethernet switch, as pure logic: frames come in on ports with
// the time they arrived and leave on other ports when they are due, after the
// faults of the link they take (tap_switch_commands.h). It does no input or
// output; the program lab-tap-switch feeds it from TAP devices and writes out
// what is due. `now_us` is a monotonic clock in microseconds, always passed in.
//
// Forwarding learns where each source MAC address lives: a frame to a known
// unicast address goes to that port alone, any other frame to every other
// port. Each link draws its faults from a generator of its own, seeded from the
// switch's seed and the link, and draws the same numbers for every frame
// whatever its faults: the same seed and the same frames on a link give the
// same fate to each frame, and changing one fault leaves the others' draws
// alone.
//
// Starting a lab with the switch and changing its faults at run time: see
// NetnsLab (lab/netns_lab.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "lab/tap_switch_commands.h"
#include "platform/sim/random.h"

namespace lab {

// What one port saw, counted in frames.
struct PortCounters {
  uint64_t received = 0;    // read from the port's device
  uint64_t forwarded = 0;   // written to the port's device
  uint64_t dropped = 0;     // headed for the port and dropped (a fault, a full queue, a refusal)
  uint64_t duplicated = 0;  // extra copies headed for the port
  bool operator==(const PortCounters&) const = default;
};

struct DueFrame {
  size_t port = 0;
  std::shared_ptr<const std::string> bytes;
};

class TapSwitch {
 public:
  static constexpr size_t kMaxPorts = 64;
  // Copies waiting at once; a copy past this is dropped.
  static constexpr size_t kMaxWaitingCopies = 100'000;
  // The Ethernet header: two addresses and the type.
  static constexpr size_t kMinFrameBytes = 14;

  // `port_count` from 1 to kMaxPorts.
  TapSwitch(size_t port_count, uint64_t seed);

  size_t port_count() const { return counters_.size(); }

  // Takes a frame that came in on `port` at `now_us`. A frame shorter than an
  // Ethernet header is counted as received and goes nowhere.
  void Receive(size_t port, std::string_view frame, int64_t now_us);
  // The copies due by `now_us`, earliest first (in arrival order when equal).
  std::vector<DueFrame> TakeDue(int64_t now_us);
  // When the next copy is due, if one is waiting.
  std::optional<int64_t> next_due_us() const;
  // A due copy that the port's device did not take.
  void CountRefused(size_t port) { ++counters_.at(port).dropped; }

  // Runs one command line (tap_switch_commands.h) and gives the answer line:
  // "ok", the counters as JSON for "stats", or "error: REASON".
  std::string Execute(std::string_view line);

  const LinkFaults& faults(size_t from, size_t to) const {
    return links_.at(Index(from, to)).faults;
  }
  const std::vector<PortCounters>& counters() const { return counters_; }
  // {"ports":[P0,P1,...]}, each port an object with the keys "port" (its
  // number), "received", "forwarded", "dropped" and "duplicated".
  std::string CountersJson() const;

 private:
  struct LinkState {
    LinkFaults faults;
    sim::Random random;
    int64_t busy_until_us = 0;  // when the rate's queue is empty again
  };
  struct Waiting {
    int64_t due_us = 0;
    uint64_t order = 0;
    DueFrame frame;
    bool operator>(const Waiting& other) const {
      return due_us != other.due_us ? due_us > other.due_us : order > other.order;
    }
  };

  size_t Index(size_t from, size_t to) const { return from * port_count() + to; }
  void Forward(size_t from, size_t to, const std::shared_ptr<const std::string>& frame,
               int64_t now_us);
  void Queue(size_t to, const std::shared_ptr<const std::string>& frame, int64_t due_us);

  std::vector<LinkState> links_;  // from * port_count + to
  std::vector<PortCounters> counters_;
  std::map<uint64_t, size_t> port_of_address_;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> waiting_;
  uint64_t next_order_ = 0;
};

}  // namespace lab
