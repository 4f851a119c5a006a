/*
 * Sorts its own copy of the values and reads nearest-rank percentiles; empty input leaves every
 * figure zero.
 */
#include "lab/percentiles.h"

#include <algorithm>
#include <cmath>

namespace lab {

Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  spread.count = values.size();
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  auto rank = [&](double fraction) {
    const size_t index =
        static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    // Rank is ceil(fraction × count), clamped to 1..count: of 10 values, p50 is the 5th and p99
    // the 10th.
    return values[std::min(values.size(), std::max<size_t>(index, 1)) - 1];
  };
  spread.p50 = rank(0.50);
  spread.p99 = rank(0.99);
  spread.max = values.back();
  return spread;
}

}  // namespace lab
