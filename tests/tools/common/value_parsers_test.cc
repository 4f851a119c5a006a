// The values more than one tool reads: what each accepts, and the one-line
// refusal of what it does not.
#include "platform/sim/lan.h"
#include "tools/common/value_parsers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tool_kit {
namespace {

// The message of the UsageError that `parse` throws; empty when it throws none.
template <typename Parse>
std::string Refusal(Parse parse) {
  // Only UsageError is caught; any other exception passes out of Refusal and fails the test that
  // called it.
  try {
    parse();
  } catch (const UsageError& error) {
    return error.what();
  }
  return "";
}

TEST(DurationValue, TakesAUnitOrIsSeconds) {
  // Results are in microseconds: "250ms" gives 250000, a bare "7" is read as seconds and gives
  // 7000000, ".5s" needs no leading digit, and "0.0001ms", a tenth of a microsecond, comes out as
  // 0.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"250ms", 250000}, {"1.5s", 1500000}, {"2m", 120000000}, {"7", 7000000},
      {"40us", 40},      {"0", 0},          {".5s", 500000},   {"0.0001ms", 0},
  };
  for (const auto& [text, micros] : cases) EXPECT_EQ(ParseDuration(text), micros) << text;
  // The signed form accepts a leading '-' or '+', which ParseDuration refuses, as the last check
  // shows.
  EXPECT_EQ(ParseSignedDuration("-500ms"), -500000);
  EXPECT_EQ(ParseSignedDuration("+2s"), 2000000);
  // Empty text, a unit with no number, a doubled dot, exponent notation, a doubled sign, an inner
  // space and the words inf and nan are each refused.
  for (const char* bad : {"", "s", "1..2s", "1e3s", "--1s", "1 s", "inf", "nan"}) {
    EXPECT_THROW(ParseSignedDuration(bad), UsageError) << bad;
  }
  EXPECT_EQ(Refusal([] { ParseDuration("-1s"); }), "time '-1s' may not have a sign");
}

TEST(SeedValue, ReadsBackTheSeedAsTheRunsPrintIt) {
  const uint64_t largest = std::numeric_limits<uint64_t>::max();
  // Zero, a small value and the largest 64-bit value each survive a round trip through
  // sim::FormatSeed and back.
  for (const uint64_t seed : {uint64_t{0}, uint64_t{0x2a}, largest}) {
    EXPECT_EQ(ParseSeed(sim::FormatSeed(seed)), seed) << sim::FormatSeed(seed);
  }
  EXPECT_EQ(sim::FormatSeed(0x2a), "0x2a");
  // The hex prefix may be upper case, and plain decimal is read too, up to 2^64 - 1; one more than
  // that overflows and is refused below.
  EXPECT_EQ(ParseSeed("0X2A"), 42u);
  EXPECT_EQ(ParseSeed("18446744073709551615"), largest);
  // Refused: empty text, a bare prefix, a sign, a value past 64 bits, a bad hex digit, a fraction
  // and a leading space.
  for (const char* bad : {"", "0x", "-1", "18446744073709551616", "0x1g", "1.0", " 1"}) {
    EXPECT_THROW(ParseSeed(bad), UsageError) << bad;
  }
}

TEST(WholeNumberValue, TakesBothBoundsAndNamesTheRangeWhenRefused) {
  // Both ends of the range are accepted; the refusal names the range, or only the lower bound when
  // no upper one is passed.
  EXPECT_EQ(ParseWholeNumber("1", 1, 254), 1u);
  EXPECT_EQ(ParseWholeNumber("254", 1, 254), 254u);
  EXPECT_EQ(Refusal([] { ParseWholeNumber("255", 1, 254); }),
            "'255' is not a whole number from 1 to 254");
  EXPECT_EQ(Refusal([] { ParseWholeNumber("0", 1); }), "'0' is not a whole number of at least 1");
  // Only plain decimal digits pass: a sign, a fraction, a trailing space and a hex prefix are
  // refused even where the value would fit.
  for (const char* bad : {"", "+3", "-3", "3.0", "3 ", "0x3"}) {
    EXPECT_THROW(ParseWholeNumber(bad, 0), UsageError) << bad;
  }
}

}  // namespace
}  // namespace tool_kit
