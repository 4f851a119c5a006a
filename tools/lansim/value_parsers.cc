/*
 * Turns lansim's command-line values into scenario settings, throwing tool_kit::UsageError with
 * the offending text quoted. Devices are named by a 1-based number or by exact address and come
 * back 0-based. The fault parsers store addresses, so the address list, which depends on the
 * groups, must be known before any fault is parsed. Times go through tool_kit's duration parsers.
 */
#include "tools/lansim/value_parsers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <tuple>

#include "tools/common/value_parsers.h"

namespace lansim {
namespace {

using tool_kit::ParseDuration;
using tool_kit::PlainDecimal;
using tool_kit::Quoted;
using tool_kit::UsageError;
using tool_kit::WholeNumber;

// Empty parts are kept: "a,,b" gives {"a","","b"} and "" gives {""}. The parts are views into
// `text`, so they are only usable while it lives.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (true) {
    const size_t at = text.find(separator, begin);
    parts.push_back(
        text.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin));
    if (at == std::string_view::npos) return parts;
    begin = at + 1;
  }
}

// "START-END" as two times; the dash is the first one after the first character.
std::pair<int64_t, int64_t> ParseSpan(std::string_view text) {
  // The span is split at its first dash, and a span whose end is not strictly later than its start
  // is refused.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    throw UsageError("time span " + Quoted(text) + " needs the form START-END");
  }
  const int64_t from = ParseDuration(text.substr(0, dash));
  const int64_t until = ParseDuration(text.substr(dash + 1));
  if (until <= from) throw UsageError("time span " + Quoted(text) + " ends before it starts");
  return {from, until};
}

// "3", "10.0.0.3" or "1-3".
void AddDevices(std::string_view text, const std::vector<std::string>& addresses,
                std::vector<size_t>& out) {
  // A range is inclusive and 0-based after parsing, so "2-4" adds 1, 2 and 3.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    out.push_back(ParseDevice(text, addresses));
    return;
  }
  const size_t first = ParseDevice(text.substr(0, dash), addresses);
  const size_t last = ParseDevice(text.substr(dash + 1), addresses);
  if (last < first) throw UsageError("device range " + Quoted(text) + " runs backwards");
  for (size_t device = first; device <= last; ++device) out.push_back(device);
}

std::vector<size_t> ParseSide(std::string_view text, const std::vector<std::string>& addresses) {
  std::vector<size_t> side;
  for (const auto part : Split(text, ',')) AddDevices(part, addresses, side);
  // Sorting puts duplicates side by side for adjacent_find and lets ParsePartition binary-search
  // the result. "1,2-3,2" is refused.
  std::sort(side.begin(), side.end());
  if (std::adjacent_find(side.begin(), side.end()) != side.end()) {
    throw UsageError("partition side " + Quoted(text) + " names a device twice");
  }
  return side;
}

}  // namespace

double ParseProbability(std::string_view text) {
  const std::string_view original = text;
  double scale = 1;
  // "5%" gives 5 / 100 = 0.05. "150%" gives 1.5 and is refused, as is "1.2".
  if (text.ends_with("%")) {
    scale = 100;
    text.remove_suffix(1);
  }
  const auto value = PlainDecimal(text);
  if (!value || *value / scale > 1) {
    throw UsageError("probability " + Quoted(original) + " is not from 0 to 1 (or 0% to 100%)");
  }
  return *value / scale;
}

double ParseNumber(std::string_view text, std::string_view what, double most) {
  const auto value = PlainDecimal(text);
  // Only the upper bound is checked here, and `most` is printed with %g in the message.
  if (!value || *value > most) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", most);
    throw UsageError(std::string(what) + " " + Quoted(text) + " is not a number from 0 to " +
                     limit);
  }
  return *value;
}

int64_t ParseMillisecondsToMicros(std::string_view text) {
  // The bound keeps the product within the longest duration, and llround rounds to whole
  // microseconds.
  const double value =
      ParseNumber(text, "milliseconds", tool_kit::kLongestDurationUs / sim::kMillisecondUs);
  return static_cast<int64_t>(std::llround(value * sim::kMillisecondUs));
}

std::vector<int64_t> ParseSchedule(std::string_view text) {
  std::vector<int64_t> schedule;
  int64_t total = 0;
  for (const auto part : Split(text, ',')) {
    const auto value = WholeNumber(part);
    // Each entry is 1 to INT32_MAX ms. The running total is int64_t and checked after every add,
    // so "10000,15000,5000" passes with a total of 30000.
    if (!value || *value == 0 || *value > uint64_t{std::numeric_limits<int32_t>::max()}) {
      throw UsageError("schedule " + Quoted(text) + ": " + Quoted(part) +
                       " is not a whole positive number of milliseconds");
    }
    total += static_cast<int64_t>(*value);
    if (total > std::numeric_limits<int32_t>::max()) {
      throw UsageError("schedule " + Quoted(text) + " lasts longer than 2147483647 ms");
    }
    schedule.push_back(static_cast<int64_t>(*value));
  }
  return schedule;
}

GroupOptions ParseGroup(std::string_view text) {
  const auto refuse = [&] {
    return UsageError("group " + Quoted(text) +
                      " needs the form SID:COUNT (sync ID 0 or more, 1 to 254 devices)");
  };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw refuse();
  // A sync ID that does not parse becomes 2^32 and an unparsable count becomes 0, so both fail the
  // one check below. "7:12" gives {7, 12}, while "7:300" is refused.
  const uint64_t sync_id = WholeNumber(text.substr(0, colon)).value_or(uint64_t{1} << 32);
  const uint64_t count = WholeNumber(text.substr(colon + 1)).value_or(0);
  if (sync_id > uint64_t{std::numeric_limits<int32_t>::max()} || count == 0 ||
      count > kMaxGroupDevices) {
    throw refuse();
  }
  return GroupOptions{static_cast<int32_t>(sync_id), static_cast<size_t>(count)};
}

size_t ParseDevice(std::string_view text, const std::vector<std::string>& addresses) {
  // Exact addresses are tried before numbers. "3" then becomes device index 2.
  for (size_t index = 0; index < addresses.size(); ++index) {
    if (text == addresses[index]) return index;
  }
  const auto number = WholeNumber(text);
  if (!number || *number == 0 || *number > addresses.size()) {
    throw UsageError("device " + Quoted(text) + " is not 1 to " + std::to_string(addresses.size()) +
                     " or the address of one");
  }
  return static_cast<size_t>(*number - 1);
}

scenario::PartitionFault ParsePartition(std::string_view text,
                                        const std::vector<std::string>& addresses) {
  // The text splits at its first colon. The part before it is the span, and the part after it
  // holds up to two sides split at '|'.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    throw UsageError("partition " + Quoted(text) + " needs the form START-END:A,B|C,D");
  }
  scenario::PartitionFault partition;
  std::tie(partition.from_us, partition.heal_us) = ParseSpan(text.substr(0, colon));
  const auto sides = Split(text.substr(colon + 1), '|');
  if (sides.size() > 2) throw UsageError("partition " + Quoted(text) + " has more than two sides");
  const std::vector<size_t> side_a = ParseSide(sides[0], addresses);
  for (const size_t device : side_a) partition.side_a.push_back(addresses[device]);
  if (sides.size() == 2) {
    for (const size_t device : ParseSide(sides[1], addresses)) {
      // side_a is sorted, so the binary search finds a device named on both sides.
      if (std::binary_search(side_a.begin(), side_a.end(), device)) {
        throw UsageError("partition " + Quoted(text) + " puts a device on both sides");
      }
      partition.side_b.push_back(addresses[device]);
    }
  } else if (side_a.size() == addresses.size()) {
    throw UsageError("partition " + Quoted(text) + " leaves no device on the other side");
  }
  // Without a second side, side_b stays empty: every other device.
  return partition;
}

scenario::RestartFault ParseRestart(std::string_view text,
                                    const std::vector<std::string>& addresses) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos) {
    throw UsageError("restart " + Quoted(text) + " needs the form DEVICE@TIME[+DOWN]");
  }
  scenario::RestartFault restart;
  restart.address = addresses[ParseDevice(text.substr(0, at), addresses)];
  const std::string_view when = text.substr(at + 1);
  const size_t plus = when.find('+');
  // Without a '+', substr(0, npos) takes the whole time. down_us is then left as RestartFault sets
  // it.
  restart.at_us = ParseDuration(when.substr(0, plus));
  if (plus != std::string_view::npos) restart.down_us = ParseDuration(when.substr(plus + 1));
  return restart;
}

scenario::ClockStepFault ParseClockStep(std::string_view text,
                                        const std::vector<std::string>& addresses) {
  const size_t at = text.find('@');
  // The colon is looked for only from the '@' on, so TIME and DELTA are split after the device.
  // DELTA goes through the signed parser and may step the clock back.
  const size_t colon = text.find(':', at == std::string_view::npos ? 0 : at);
  if (at == std::string_view::npos || colon == std::string_view::npos) {
    throw UsageError("clock step " + Quoted(text) + " needs the form DEVICE@TIME:DELTA");
  }
  scenario::ClockStepFault step;
  step.address = addresses[ParseDevice(text.substr(0, at), addresses)];
  step.at_us = ParseDuration(text.substr(at + 1, colon - at - 1));
  step.delta_us = tool_kit::ParseSignedDuration(text.substr(colon + 1));
  return step;
}

}  // namespace lansim
