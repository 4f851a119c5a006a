/*
 * Tells whether the embed switched the play-time clock entry on, and writes a wall time as that
 * entry's text.
 */
#include "pacewire/play_time_clock.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace pacewire {

bool PlayTimeClockRequested(uint32_t argc, const char* argn[], const char* argv[]) {
  for (uint32_t i = 0; i < argc; ++i) {
    if (argn[i] && argv[i] && std::strcmp(argn[i], kPlayTimeClockAttribute) == 0) {
      // The first attribute with this name decides.
      return std::strcmp(argv[i], kPlayTimeClockOn) == 0;
    }
  }
  return false;
}

std::string PlayTimeClockText(int64_t wallMicros) {
  const char* sign = wallMicros < 0 ? "-" : "";
  // Negating in unsigned arithmetic also covers the most negative value.
  const uint64_t magnitude =
      wallMicros < 0 ? 0 - static_cast<uint64_t>(wallMicros) : static_cast<uint64_t>(wallMicros);
  char text[32];
  // -1500 gives "-1.500".
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%03" PRIu64, sign, magnitude / 1000,
                magnitude % 1000);
  return text;
}

}  // namespace pacewire
