// The median, 99th percentile and largest of a set of measured values (nearest
// rank), for the lab's benchmarks.
#pragma once

#include <cstddef>
#include <vector>

namespace lab {

struct Spread {
  size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};
Spread SpreadOf(std::vector<double> values);

}  // namespace lab
