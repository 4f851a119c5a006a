/*
 * Turns command-line text into checked values: whole numbers, seeds, simulated durations in
 * microseconds, real seconds as milliseconds, ports, host and port pairs, and IPv4 addresses. Each
 * parser gets a candidate from FromChars, which takes only text that std::from_chars reads to its
 * very end. It then checks the range and throws UsageError, showing the value through Quoted.
 * PlainDecimal narrows the characters before FromChars, so durations refuse exponents, "inf" and
 * "nan", which from_chars would accept.
 */
#include "tools/common/value_parsers.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "tools/common/udp_socket.h"

namespace tool_kit {
namespace {

// Microseconds per unit; ParseSignedDuration multiplies the number by one of these, so "1.5s"
// gives 1.5 × 1e6 = 1500000.
constexpr double kMillisecondUs = 1e3;
constexpr double kSecondUs = 1e6;
constexpr double kMinuteUs = 60 * kSecondUs;
// The network tools wait at most this long for anything.
constexpr double kLongestWaitSeconds = 10.0 * 24 * 3600;

// The whole of `text` as a number of std::from_chars's form, or nothing.
template <typename Number>
std::optional<Number> FromChars(std::string_view text, int base = 10) {
  Number value{};
  const char* end = text.data() + text.size();
  std::from_chars_result result;
  if constexpr (std::is_floating_point_v<Number>) {
    result = std::from_chars(text.data(), end, value);
  } else {
    result = std::from_chars(text.data(), end, value, base);
  }
  // Empty text and a partial read are both refused: for "12x", from_chars stops at 'x', so ptr
  // falls short of end. An out-of-range value sets ec, so "99999999999" read as uint32_t yields
  // nothing instead of a wrapped number.
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string Quoted(std::string_view text) {
  // Appended piece by piece: g++ 12 at -O3 warns, wrongly, of an overlapping
  // copy in "'" + std::string(text).
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

std::optional<uint64_t> WholeNumber(std::string_view text) {
  return FromChars<uint64_t>(text);
}

std::optional<double> PlainDecimal(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  const auto points = std::count(text.begin(), text.end(), '.');
  // Refuses a second point and text made only of points: "." has size 1 and one point, and empty
  // text has size 0 and no point, so both meet the size test.
  if (!plain || points > 1 || text.size() == static_cast<size_t>(points)) return std::nullopt;
  return FromChars<double>(text);
}

uint64_t ParseWholeNumber(std::string_view text, uint64_t lowest, uint64_t highest) {
  const auto value = WholeNumber(text);
  if (!value || *value < lowest || *value > highest) {
    // With no upper bound the message gives only the lower one: ParseWholeNumber("0", 1) throws
    // "'0' is not a whole number of at least 1".
    const std::string range =
        highest == std::numeric_limits<uint64_t>::max()
            ? "of at least " + std::to_string(lowest)
            : "from " + std::to_string(lowest) + " to " + std::to_string(highest);
    throw UsageError(Quoted(text) + " is not a whole number " + range);
  }
  return *value;
}

uint64_t ParseSeed(std::string_view text) {
  // The prefix counts only with a digit after it; "0x" alone goes to the decimal branch and is
  // refused there.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const auto value = hex ? FromChars<uint64_t>(text.substr(2), 16) : WholeNumber(text);
  if (!value) throw UsageError("seed " + Quoted(text) + " is not a 64-bit decimal or 0x number");
  return *value;
}

int64_t ParseSignedDuration(std::string_view text) {
  const std::string_view original = text;
  int sign = 1;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  // A bare number is seconds. "us" and "ms" are tested before "s", and "ms" before "m", because
  // "250ms" also ends with "s"; in the other order the text would shrink to "250m" and fail.
  double unit_us = kSecondUs;
  if (text.ends_with("us")) {
    unit_us = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("ms")) {
    unit_us = kMillisecondUs;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    unit_us = kMinuteUs;
    text.remove_suffix(1);
  }
  const auto value = PlainDecimal(text);
  if (!value) {
    throw UsageError("time " + Quoted(original) + " is not a number with a unit (us, ms, s, m)");
  }
  const double micros = *value * unit_us;
  // The bound keeps llround's result inside int64_t. The value is never negative here, since the
  // sign was taken off first.
  if (micros > kLongestDurationUs) throw UsageError("time " + Quoted(original) + " is too long");
  return sign * static_cast<int64_t>(std::llround(micros));
}

int64_t ParseDuration(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    throw UsageError("time " + Quoted(text) + " may not have a sign");
  }
  return ParseSignedDuration(text);
}

std::chrono::milliseconds ParseSeconds(std::string_view text, double minimum_seconds) {
  const auto value = FromChars<double>(text);
  // from_chars accepts exponents, "inf" and "nan" here; isfinite refuses the last two, and the
  // range test bounds the rest.
  if (!value || !std::isfinite(*value) || *value < minimum_seconds ||
      *value > kLongestWaitSeconds) {
    char bounds[64];
    std::snprintf(bounds, sizeof bounds, "%g to %g", minimum_seconds, kLongestWaitSeconds);
    throw UsageError(Quoted(text) + " is not a number of seconds from " + bounds);
  }
  return std::chrono::milliseconds(std::llround(*value * 1000.0));
}

uint16_t ParsePort(std::string_view text, bool allow_zero) {
  const auto value = FromChars<uint32_t>(text);
  const uint32_t lowest = allow_zero ? 0 : 1;
  if (!value || *value < lowest || *value > 65535) {
    throw UsageError("port " + Quoted(text) + " is not a number from " + std::to_string(lowest) +
                     " to 65535");
  }
  return static_cast<uint16_t>(*value);
}

HostAndPort ParseHostAndPort(std::string_view text, std::optional<uint16_t> default_port) {
  // Split at the last colon, so any colon left in the host marks an IPv6 form: "::1" splits into
  // host ":" and port "1", and the colon test below refuses it.
  const size_t colon = text.rfind(':');
  HostAndPort parsed;
  if (colon == std::string_view::npos) {
    if (!default_port) throw UsageError(Quoted(text) + " is not HOST:PORT");
    parsed.host = text;
    parsed.port = *default_port;
  } else {
    parsed.host = text.substr(0, colon);
    parsed.port = ParsePort(text.substr(colon + 1), false);
  }
  if (parsed.host.empty()) throw UsageError(Quoted(text) + " has no host");
  if (parsed.host.find(':') != std::string::npos) {
    throw UsageError(Quoted(text) + ": only IPv4 addresses and names are supported");
  }
  if (std::any_of(parsed.host.begin(), parsed.host.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    throw UsageError(Quoted(text) + " has a space or control character in its host");
  }
  return parsed;
}

std::string ParseIpv4Address(std::string_view text) {
  std::string address(text);
  if (!IsIpv4Literal(address)) throw UsageError(Quoted(text) + " is not a dotted IPv4 address");
  return address;
}

}  // namespace tool_kit
