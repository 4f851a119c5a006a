/*
 * Runs the switch's address learning and link faults on frames handed in with their time, and
 * keeps every copy in one heap ordered by due time until TakeDue hands it out. Receive learns the
 * source and picks the ports. Forward applies one link's faults and works out an arrival time, and
 * Queue stores the copy. next_due_us tells the caller how long to wait, and Execute changes the
 * faults between frames.
 */
#include "lab/tap_switch.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace lab {
namespace {

// Source addresses remembered at most; a flood of made-up ones starts the
// table afresh rather than growing it without end.
constexpr size_t kMaxLearnedAddresses = 4096;

uint64_t MacAt(std::string_view frame, size_t offset) {
  uint64_t mac = 0;
  for (size_t i = 0; i < 6; ++i) mac = (mac << 8) | static_cast<uint8_t>(frame[offset + i]);
  return mac;
}

// The group bit, the lowest bit of the first byte: broadcast and multicast.
bool IsGroupAddress(uint64_t mac) {
  // MacAt packs the first byte into bits 40 to 47, so bit 40 is that byte's lowest bit:
  // ff:ff:ff:ff:ff:ff has it set, 02:00:00:00:00:01 does not.
  return (mac >> 40) & 1;
}

// Each link's generator: the switch's seed spread over the links, so that no
// two links draw alike.
uint64_t LinkSeed(uint64_t seed, size_t link_index) {
  // The multiplier is odd, so no two link indexes give the same seed modulo 2^64, and the +1 keeps
  // link 0 off the bare seed.
  return seed + 0x9E3779B97F4A7C15ull * (link_index + 1);
}

}  // namespace

TapSwitch::TapSwitch(size_t port_count, uint64_t seed) {
  if (port_count < 1 || port_count > kMaxPorts) {
    throw std::invalid_argument("a switch has 1 to " + std::to_string(kMaxPorts) + " ports");
  }
  // There is one generator per ordered pair, self-pairs included, stored at from * port_count +
  // to; 64 ports make 4096 links.
  counters_.resize(port_count);
  links_.reserve(port_count * port_count);
  for (size_t i = 0; i < port_count * port_count; ++i) {
    links_.push_back({{}, sim::Random(LinkSeed(seed, i)), 0});
  }
}

void TapSwitch::Receive(size_t port, std::string_view frame, int64_t now_us) {
  ++counters_.at(port).received;
  if (frame.size() < kMinFrameBytes) return;
  const auto bytes = std::make_shared<const std::string>(frame);
  const uint64_t destination = MacAt(frame, 0);
  const uint64_t source = MacAt(frame, 6);
  if (!IsGroupAddress(source)) {
    // At the limit the whole table is emptied before this source is stored, so a flood costs
    // relearning rather than memory.
    if (port_of_address_.size() >= kMaxLearnedAddresses) port_of_address_.clear();
    port_of_address_[source] = port;
  }
  // The lookup comes after learning, so a frame addressed to its own source finds the port it came
  // in on and goes nowhere.
  const auto known = port_of_address_.find(destination);
  if (!IsGroupAddress(destination) && known != port_of_address_.end()) {
    if (known->second != port) Forward(port, known->second, bytes, now_us);
    return;
  }
  for (size_t to = 0; to < port_count(); ++to) {
    if (to != port) Forward(port, to, bytes, now_us);
  }
}

void TapSwitch::Forward(size_t from, size_t to, const std::shared_ptr<const std::string>& frame,
                        int64_t now_us) {
  LinkState& link = links_[Index(from, to)];
  const LinkFaults& faults = link.faults;
  PortCounters& counters = counters_[to];
  // The same draws for every frame, whatever the faults.
  const double loss_draw = link.random.NextDouble();
  const double duplicate_draw = link.random.NextDouble();
  const double jitter_draws[2] = {link.random.NextDouble(), link.random.NextDouble()};
  const double reorder_draws[2] = {link.random.NextDouble(), link.random.NextDouble()};

  if (faults.partitioned || loss_draw * 100 < faults.loss_percent) {
    ++counters.dropped;
    return;
  }
  int64_t sent_us = now_us;
  if (faults.rate_bytes_per_second > 0) {
    const int64_t start_us = std::max(now_us, link.busy_until_us);
    // At 1000 B/s a 100-byte frame holds the link for 100000 us, so back-to-back frames start at
    // 0, 100000, and so on. The eleventh starts exactly 1000000 us late and is kept, and the
    // twelfth, 1100000 us late, is dropped without moving busy_until_us.
    if (start_us - now_us > kMaxRateQueueUs) {
      ++counters.dropped;
      return;
    }
    const double sending_us = 1e6 * static_cast<double>(frame->size()) /
                              static_cast<double>(faults.rate_bytes_per_second);
    link.busy_until_us = start_us + static_cast<int64_t>(std::ceil(sending_us));
    sent_us = link.busy_until_us;
  }
  // The first copy uses the draws at index 0 and a duplicate uses those at index 1, so the two get
  // their own jitter and reordering. Jitter 10000 with a draw of 0.5 adds 5000 us.
  auto arrival_us = [&](int copy) {
    int64_t at = sent_us + faults.delay_us +
                 static_cast<int64_t>(jitter_draws[copy] * static_cast<double>(faults.jitter_us));
    if (reorder_draws[copy] * 100 < faults.reorder_percent) at += faults.reorder_hold_us;
    return at;
  };
  Queue(to, frame, arrival_us(0));
  if (duplicate_draw * 100 < faults.duplicate_percent) {
    ++counters.duplicated;
    Queue(to, frame, arrival_us(1));
  }
}

void TapSwitch::Queue(size_t to, const std::shared_ptr<const std::string>& frame, int64_t due_us) {
  if (waiting_.size() >= kMaxWaitingCopies) {
    ++counters_[to].dropped;
    return;
  }
  // next_order_ breaks ties, so with std::greater the heap gives the earliest due time first and,
  // among equal times, the copy queued first.
  waiting_.push({due_us, next_order_++, {to, frame}});
}

std::vector<DueFrame> TapSwitch::TakeDue(int64_t now_us) {
  std::vector<DueFrame> due;
  while (!waiting_.empty() && waiting_.top().due_us <= now_us) {
    due.push_back(waiting_.top().frame);
    // A copy counts as forwarded when it is handed out here. If the device then refuses it,
    // CountRefused also counts it as dropped.
    ++counters_[due.back().port].forwarded;
    waiting_.pop();
  }
  return due;
}

std::optional<int64_t> TapSwitch::next_due_us() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.top().due_us;
}

std::string TapSwitch::Execute(std::string_view line) {
  std::string error;
  const std::optional<SwitchCommand> command = ParseSwitchCommand(line, port_count(), &error);
  if (!command) return "error: " + error;
  for (const Link& link : command->links) {
    LinkFaults& faults = links_[Index(link.from, link.to)].faults;
    switch (command->kind) {
      case SwitchCommand::Kind::kSet:
        command->change.ApplyTo(&faults);
        break;
      case SwitchCommand::Kind::kClear:
        // Clearing resets every fault, the partition included.
        faults = {};
        break;
      case SwitchCommand::Kind::kPartition:
        faults.partitioned = true;
        break;
      case SwitchCommand::Kind::kHeal:
        faults.partitioned = false;
        break;
      case SwitchCommand::Kind::kStats:
        break;
    }
  }
  return command->kind == SwitchCommand::Kind::kStats ? CountersJson() : "ok";
}

std::string TapSwitch::CountersJson() const {
  nlohmann::json ports = nlohmann::json::array();
  for (size_t port = 0; port < counters_.size(); ++port) {
    const PortCounters& c = counters_[port];
    ports.push_back({{"port", port},
                     {"received", c.received},
                     {"forwarded", c.forwarded},
                     {"dropped", c.dropped},
                     {"duplicated", c.duplicated}});
  }
  return nlohmann::json{{"ports", ports}}.dump();
}

}  // namespace lab
