/*
 * Owns and drives the whole simulation. AddHost validates each host and indexes it by address and
 * by /24 subnet, and partitions go to the network with a trace note. The Run methods take actions
 * off the scheduler, which moves virtual time forward. The anchor embedding and its instance are
 * built last, after every member they may use. Teardown sets tearing_down_ and empties the
 * scheduler before any host is destroyed.
 */
#include "platform/sim/lan.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/sim/address.h"
#include "platform/sim/embedding.h"

namespace sim {
namespace {
// A concrete pp::Instance with no behaviour of its own, so the anchor embedding has an instance to
// post through.
class AnchorInstance : public pp::Instance {
 public:
  using pp::Instance::Instance;
};
}  // namespace

Lan::Lan(LanOptions options)
    : options_(options),
      random_(options.seed),
      trace_(options.trace_mode),
      network_(*this, options.faults),
      unrouted_page_(*this, nullptr),
      anchor_(std::make_unique<SimEmbedding>(*this, nullptr, "anchor", std::vector<std::string>{})),
      anchor_instance_(std::make_unique<AnchorInstance>(anchor_.get())) {}

Lan::~Lan() {
  tearing_down_ = true;
  // Clearing the scheduler first destroys queued actions, and the loop references they capture,
  // before any host or embedding goes.
  scheduler_.Clear();
  // Hosts go before the rest; embeddings inside them release their loops.
  hosts_.clear();
}

std::string Lan::SeedText() const {
  const std::string seed = FormatSeed(options_.seed);
  return "seed " + seed + " (replay with PW_SIM_SEED=" + seed + ")";
}

Host& Lan::AddHost(HostOptions options) {
  const auto address = ParseIpv4(options.address);
  if (!address || *address == kAnyAddress || IsLoopback(*address) || (*address & 0xFF) == 0xFF ||
      hosts_by_address_.count(*address)) {
    throw std::invalid_argument("sim::Lan::AddHost: unusable address " + options.address);
  }
  // Copied because options is moved into the host below.
  const std::string name = options.name;
  hosts_.push_back(std::make_unique<Host>(*this, *address, std::move(options)));
  Host* host = hosts_.back().get();
  host_list_.push_back(host);
  hosts_by_address_[*address] = host;
  hosts_by_subnet_[Subnet24(*address)].push_back(host);
  if (!name.empty()) names_.Add(name, *address);
  return *host;
}

Host& Lan::AddHost(const std::string& address) {
  HostOptions options;
  options.address = address;
  return AddHost(std::move(options));
}

Host* Lan::FindHost(uint32_t address) const {
  auto it = hosts_by_address_.find(address);
  return it == hosts_by_address_.end() ? nullptr : it->second;
}

Host* Lan::FindHost(std::string_view address) const {
  const auto parsed = ParseIpv4(address);
  return parsed ? FindHost(*parsed) : nullptr;
}

const std::vector<Host*>& Lan::HostsOnSubnet(uint32_t address) const {
  // A static empty list, so the returned reference stays valid for an unknown subnet.
  static const std::vector<Host*> kNone;
  auto it = hosts_by_subnet_.find(Subnet24(address));
  return it == hosts_by_subnet_.end() ? kNone : it->second;
}

void Lan::AddName(std::string_view name, const std::string& address) {
  const auto parsed = ParseIpv4(address);
  if (!parsed) throw std::invalid_argument("sim::Lan::AddName: not an address: " + address);
  names_.Add(name, *parsed);
}

void Lan::PartitionByAddress(const std::vector<uint32_t>& side_a,
                             const std::vector<uint32_t>& side_b, int64_t heal_at_us,
                             PartitionNote note) {
  std::string text = "partition";
  if (note == PartitionNote::kSidesAndHeal) {
    const auto add_side = [&text](const std::vector<uint32_t>& side) {
      text += " {";
      for (const uint32_t address : side) {
        text += ' ';
        text += FormatIpv4(address);
      }
      text += " }";
    };
    add_side(side_a);
    text += " |";
    add_side(side_b);
  }
  text += " until " + std::to_string(heal_at_us) + " us";
  network_.AddPartition({side_a, side_b, now_us(), heal_at_us});
  Note(std::move(text));
}

void Lan::Partition(const std::vector<Host*>& side_a, const std::vector<Host*>& side_b,
                    int64_t heal_at_us) {
  const auto addresses = [](const std::vector<Host*>& hosts) {
    std::vector<uint32_t> side;
    for (const Host* host : hosts) side.push_back(host->address());
    return side;
  };
  PartitionByAddress(addresses(side_a), addresses(side_b), heal_at_us);
}

void Lan::RunUntil(int64_t time_us) {
  while (!scheduler_.empty() && scheduler_.next_time_us() <= time_us) scheduler_.RunNext();
  scheduler_.AdvanceTo(time_us);
}

void Lan::RunFor(int64_t duration_us) {
  RunUntil(now_us() + duration_us);
}

bool Lan::RunUntil(const std::function<bool()>& done, int64_t timeout_us) {
  // The deadline is fixed at the call. done is checked before each action, and once nothing more
  // is due by the deadline the clock jumps there and done gets one last check. With a timeout of
  // 0, only actions due now can run.
  const int64_t deadline = now_us() + timeout_us;
  while (!done()) {
    if (scheduler_.empty() || scheduler_.next_time_us() > deadline) {
      scheduler_.AdvanceTo(deadline);
      return done();
    }
    scheduler_.RunNext();
  }
  return true;
}

bool Lan::RunUntilIdle(uint64_t max_actions) {
  for (uint64_t run = 0; run < max_actions; ++run) {
    if (!scheduler_.RunNext()) return true;
  }
  // The limit is reached: this reports idle only if the last action left nothing pending.
  return scheduler_.empty();
}

void Lan::Note(std::string text) {
  trace_.Text(now_us(), TraceKind::kNote, std::move(text));
}

uint64_t SeedFromEnvironment(uint64_t fallback) {
  const char* text = std::getenv("PW_SIM_SEED");
  if (!text || !*text) return fallback;
  char* end = nullptr;
  // Base 0 reads decimal, 0x-hex, and a leading 0 as octal. Trailing characters give the fallback,
  // so "42" and "0x2a" both give 42 but "42s" does not.
  const unsigned long long seed = std::strtoull(text, &end, 0);
  return (end && *end == '\0') ? static_cast<uint64_t>(seed) : fallback;
}

std::string FormatSeed(uint64_t seed) {
  // There is room for "0x", sixteen hex digits and the terminator; 42 prints as "0x2a".
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, seed);
  return text;
}

}  // namespace sim
