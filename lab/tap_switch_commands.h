// The faults the lab's TAP switch puts on a link (the way from one port to
// another), and the command lines that change them while it runs.
//
// Ports are numbered from 0 in the order the switch was given its devices
// (the lab's device index). A command is one line of words:
//
//   set TARGET SETTING...  change the given faults of the links, keep the rest
//   clear [TARGET]         the links (every link without TARGET) back to no fault
//   partition TARGET       drop every frame on the links until they are healed
//   heal [TARGET]          end the partition of the links (of every link)
//   stats                  the counters of every port, as one JSON line
//
// TARGET picks directed links; PORTS is one port number or several joined by
// commas ("0,2,5"):
//   all          every link
//   PORTS        every link to or from those ports
//   PORTS>PORTS  the links from the first ports to the second
//   PORTS/PORTS  the links between the two sets, both ways
//
// SETTING, each a name and its value (times take us, ms or s; a bare number is
// refused):
//   loss P%            drop this share of the frames
//   delay T            every frame waits T
//   jitter T           plus a uniform extra wait in [0, T] (so frames may pass each other)
//   duplicate P%       deliver this share once more, with a wait of its own
//   reorder P% T       hold this share back by T more, so that later frames overtake them
//   rate N{B,kB,MB}/s  frames leave one after another at this many bytes a second
//                      (1 kB = 1000 B), queueing at most kMaxRateQueueUs; "rate off" ends it
//
// Examples: "set 2 delay 30ms jitter 10ms", "set 0>1 loss 100%", "partition 0,1/2,3",
// "heal", "clear 2".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lab {

// What happens to a frame on one link, in this order: partition, loss, the
// rate's queue, delay with jitter, reordering; a duplicate gets its own
// jitter and reordering.
struct LinkFaults {
  double loss_percent = 0;
  int64_t delay_us = 0;
  int64_t jitter_us = 0;
  double duplicate_percent = 0;
  double reorder_percent = 0;
  int64_t reorder_hold_us = 0;
  int64_t rate_bytes_per_second = 0;  // 0: no limit
  bool partitioned = false;
  bool operator==(const LinkFaults&) const = default;
};

// The settings of one "set" command: only those given change.
struct LinkFaultChange {
  std::optional<double> loss_percent;
  std::optional<int64_t> delay_us;
  std::optional<int64_t> jitter_us;
  std::optional<double> duplicate_percent;
  std::optional<double> reorder_percent;
  std::optional<int64_t> reorder_hold_us;
  std::optional<int64_t> rate_bytes_per_second;

  void ApplyTo(LinkFaults* faults) const;
};

// A directed link: frames that come in on `from` and leave on `to`.
struct Link {
  size_t from = 0;
  size_t to = 0;
  bool operator==(const Link&) const = default;
};

struct SwitchCommand {
  enum class Kind { kSet, kClear, kPartition, kHeal, kStats };
  Kind kind = Kind::kStats;
  std::vector<Link> links;  // never a port to itself
  LinkFaultChange change;   // for kSet
};

// The longest delay, jitter or hold a command takes.
constexpr int64_t kLongestFaultTimeUs = 60'000'000;
// A rate-limited link drops a frame that would wait longer than this behind
// the frames before it, as a full queue would.
constexpr int64_t kMaxRateQueueUs = 1'000'000;

// Reads one command line for a switch with `port_count` ports. Nothing, with
// `error` set to a one-line reason, when the line is not a command.
std::optional<SwitchCommand> ParseSwitchCommand(std::string_view line, size_t port_count,
                                                std::string* error);

}  // namespace lab
