/*
 * Formats a microsecond count as seconds with three decimals (12300000 gives "12.300 s") or as
 * milliseconds with the given decimals.
 */
#include "tools/chaos/duration_text.h"

#include <cstdio>

#include "platform/sim/time_units.h"

namespace chaos {

std::string SecondsText(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(us) / sim::kSecondUs);
  return text;
}

std::string MillisecondsText(int64_t us, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f ms", decimals,
                static_cast<double>(us) / sim::kMillisecondUs);
  return text;
}

}  // namespace chaos
