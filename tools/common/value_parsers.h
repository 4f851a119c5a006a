// Values that more than one tool reads on its command line, and the pieces a
// tool builds its own parsers from. Each parser throws UsageError with a
// message that names the value; the caller puts the option in front
// (ForOption).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/usage_error.h"

namespace tool_kit {

// Pieces of parsers.

// "'text'", as the messages show a value.
std::string Quoted(std::string_view text);
// The whole of `text` as a decimal number without sign, or nothing.
std::optional<uint64_t> WholeNumber(std::string_view text);
// Digits with at most one decimal point, at least one digit ("12", "0.5", ".5"),
// or nothing: no sign, exponent, space, "inf" or "nan".
std::optional<double> PlainDecimal(std::string_view text);

// Counts.

// A whole number from `lowest` to `highest`.
uint64_t ParseWholeNumber(std::string_view text, uint64_t lowest,
                          uint64_t highest = std::numeric_limits<uint64_t>::max());

// Seeds of the simulated runs.

// Decimal or 0x-hexadecimal, 64 bits.
uint64_t ParseSeed(std::string_view text);

// Times of the simulated runs: a number with a unit, us, ms, s or m ("250ms",
// "1.5s", "2m"); a bare number is seconds.

// The longest time taken, a thousand years: far beyond any run, far below
// overflow.
constexpr double kLongestDurationUs = 1000.0 * 365 * 24 * 3600 * 1e6;

// A time of zero or more, in microseconds.
int64_t ParseDuration(std::string_view text);
// A time with an optional sign, in microseconds.
int64_t ParseSignedDuration(std::string_view text);

// Times of the network tools, which run in real time.

// A decimal number of seconds (2, 0.5) from `minimum_seconds` up to ten days,
// as milliseconds.
std::chrono::milliseconds ParseSeconds(std::string_view text, double minimum_seconds);

// Addresses of the network tools.

struct HostAndPort {
  std::string host;
  uint16_t port = 0;
  bool operator==(const HostAndPort&) const = default;
};

// A decimal port, 1 to 65535 (0 too when `allow_zero`).
uint16_t ParsePort(std::string_view text, bool allow_zero);

// "host:port", split at the last colon. Without a colon the whole text is the
// host and the port is `default_port`; without a default the colon is needed.
// The host is not empty and has no spaces; an IPv6 address is refused.
HostAndPort ParseHostAndPort(std::string_view text, std::optional<uint16_t> default_port);

// A dotted IPv4 address ("127.0.0.1"); a name is refused.
std::string ParseIpv4Address(std::string_view text);

}  // namespace tool_kit
