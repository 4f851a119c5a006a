// The draws a chaos plan is made of: whole numbers, indices, chances, reals
// and times from one generator seeded for the plan alone. Shared by the
// simulated campaign's plans and the lab's own faults, each with a salt of its
// own so that their draws never coincide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sim/random.h"
#include "platform/sim/time_units.h"

namespace chaos {

class PlanDraw {
 public:
  PlanDraw(uint64_t seed, uint64_t salt) : random_(seed ^ salt) {}

  int64_t Int(int64_t low, int64_t high) { return random_.UniformInt(low, high); }
  size_t Index(size_t count) {
    return static_cast<size_t>(Int(0, static_cast<int64_t>(count) - 1));
  }
  bool Chance(double p) { return random_.NextDouble() < p; }
  double Real(double low, double high) { return low + (high - low) * random_.NextDouble(); }
  // Whole milliseconds in [low_us, high_us].
  int64_t TimeUs(int64_t low_us, int64_t high_us) {
    return Int(low_us / sim::kMillisecondUs, high_us / sim::kMillisecondUs) * sim::kMillisecondUs;
  }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Index(items.size())];
  }

 private:
  sim::Random random_;
};

}  // namespace chaos
