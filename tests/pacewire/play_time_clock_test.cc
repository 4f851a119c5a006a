// The "PLAYTIME_CLOCK" entry's switch and text.
#include "pacewire/play_time_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pacewire::testing {
namespace {

// Microseconds are split into whole milliseconds and a three-digit remainder padded with zeros. 5
// µs gives "0.005", and −1500 µs gives "-1.500", with the sign on the integer part.
TEST(PlayTimeClock, TextIsUnixMillisecondsWithAThreeDigitMicrosecondFraction) {
  const struct {
    int64_t wallMicros;
    std::string text;
  } cases[] = {
      {1'767'225'600'123'456, "1767225600123.456"},
      {1'767'225'600'123'004, "1767225600123.004"},
      {1'767'225'600'000'000, "1767225600000.000"},
      {5, "0.005"},
      {-1'500, "-1.500"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlayTimeClockText(c.wallMicros), c.text) << c.wallMicros;
}

// Only an attribute named exactly "playtime-clock" with the exact lowercase value "on" turns it
// on. Its position among other attributes makes no difference.
TEST(PlayTimeClock, OnlyTheAttributeSetToOnSwitchesItOn) {
  const struct {
    std::vector<const char*> names;
    std::vector<const char*> values;
    bool on;
  } cases[] = {
      {{}, {}, false},
      {{"playtime-clock"}, {"on"}, true},
      {{"src", "playtime-clock"}, {"module.nmf", "on"}, true},
      {{"playtime-clock"}, {"off"}, false},
      {{"playtime-clock"}, {"ON"}, false},
      {{"playtime"}, {"on"}, false},
  };
  for (const auto& c : cases) {
    // `c` is const, so data() yields pointers to const pointers. The const_cast only matches the
    // function's parameter type.
    EXPECT_EQ(PlayTimeClockRequested(static_cast<uint32_t>(c.names.size()),
                                     const_cast<const char**>(c.names.data()),
                                     const_cast<const char**>(c.values.data())),
              c.on)
        << c.names.size();
  }
}

}  // namespace
}  // namespace pacewire::testing
