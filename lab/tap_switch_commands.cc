/*
 * Reads one switch command line. The line is split on whitespace, the verb and word count pick the
 * command, ReadTarget turns the target into directed links, and ReadSettings turns the settings
 * into a LinkFaultChange. Each reader reports a bad word by throwing BadWord. Only
 * ParseSwitchCommand catches it, turning it into the error line, so a partly read command never
 * comes back. ApplyTo later merges a change into a link's faults.
 */
#include "lab/tap_switch_commands.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "tools/common/value_parsers.h"

namespace lab {
namespace {

// A word of the command that does not read; its message is the error line.
struct BadWord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Quote(std::string_view text) {
  return tool_kit::Quoted(text);
}

// The number in front of `suffix` in `text`, which must end with it.
std::optional<double> NumberBefore(std::string_view text, std::string_view suffix) {
  // The size check refuses a bare suffix such as "%" or "ms" with no number in front of it.
  if (text.size() <= suffix.size() || !text.ends_with(suffix)) return std::nullopt;
  return tool_kit::PlainDecimal(text.substr(0, text.size() - suffix.size()));
}

double ReadPercent(std::string_view text) {
  const std::optional<double> value = NumberBefore(text, "%");
  // Only the upper bound is checked here, so "150%" is refused; what reads as a number is left to
  // PlainDecimal.
  if (!value || *value > 100) throw BadWord(Quote(text) + " is not a share from 0% to 100%");
  return *value;
}

int64_t ReadTimeUs(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    double us;
  };
  // "ms" and "us" before "s", which they end with.
  for (const Unit unit : {Unit{"ms", 1e3}, Unit{"us", 1}, Unit{"s", 1e6}}) {
    if (!text.ends_with(unit.suffix)) continue;
    const std::optional<double> value = NumberBefore(text, unit.suffix);
    // The bound is checked in microseconds after the unit is applied: "60s" gives 60000000 and
    // passes, while "60001ms" gives 60001000 and fails. A matching suffix with no number also
    // breaks out to the error.
    if (!value || *value * unit.us > static_cast<double>(kLongestFaultTimeUs)) break;
    // Rounded to the nearest microsecond, with halves away from zero: "1.5us" gives 2.
    return static_cast<int64_t>(std::llround(*value * unit.us));
  }
  throw BadWord(Quote(text) + " is not a time from 0 to 60s with a unit (us, ms or s)");
}

int64_t ReadRate(std::string_view text) {
  if (text == "off") return 0;
  struct Unit {
    std::string_view suffix;
    double bytes;
  };
  // kB/s and MB/s are tried before B/s, which they end with. "2kB/s" gives 2000, "0.5B/s" rounds
  // to 1, and "0.4B/s" rounds to 0 and is refused.
  for (const Unit unit : {Unit{"kB/s", 1e3}, Unit{"MB/s", 1e6}, Unit{"B/s", 1}}) {
    if (!text.ends_with(unit.suffix)) continue;
    const std::optional<double> value = NumberBefore(text, unit.suffix);
    const double bytes = value ? std::round(*value * unit.bytes) : 0;
    if (bytes < 1 || bytes > 1e10) break;
    return static_cast<int64_t>(bytes);
  }
  throw BadWord(Quote(text) + " is not a rate from 1B/s to 10000MB/s (B/s, kB/s or MB/s) or off");
}

std::vector<size_t> ReadPorts(std::string_view text, size_t port_count) {
  std::vector<size_t> ports;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // When no comma is left, comma is npos and substr takes the rest: for "0,2" the words are "0",
    // then "2".
    const std::string_view word = text.substr(start, comma - start);
    const std::optional<uint64_t> port = tool_kit::WholeNumber(word);
    if (!port || *port >= port_count) {
      throw BadWord("no port " + Quote(word) + " (ports are 0 to " +
                    std::to_string(port_count - 1) + ")");
    }
    ports.push_back(*port);
    if (comma == std::string_view::npos) return ports;
    start = comma + 1;
  }
}

std::vector<Link> ReadTarget(std::string_view text, size_t port_count) {
  std::vector<Link> links;
  auto add = [&](size_t from, size_t to) {
    const Link link{from, to};
    // Self-links and repeats are skipped, so "0,0/1" or "all" list each directed link once and
    // never a port to itself.
    if (from != to && std::find(links.begin(), links.end(), link) == links.end()) {
      links.push_back(link);
    }
  };
  if (text == "all") {
    for (size_t from = 0; from < port_count; ++from) {
      for (size_t to = 0; to < port_count; ++to) add(from, to);
    }
    return links;
  }
  const size_t split = text.find_first_of(">/");
  if (split == std::string_view::npos) {
    // For port 1 of 3 this adds 1>0, 0>1, 1>2 and 2>1.
    for (size_t port : ReadPorts(text, port_count)) {
      for (size_t other = 0; other < port_count; ++other) {
        add(port, other);
        add(other, port);
      }
    }
  } else {
    const std::vector<size_t> first = ReadPorts(text.substr(0, split), port_count);
    const std::vector<size_t> second = ReadPorts(text.substr(split + 1), port_count);
    const bool both_ways = text[split] == '/';
    for (size_t a : first) {
      for (size_t b : second) {
        add(a, b);
        if (both_ways) add(b, a);
      }
    }
  }
  // On a one-port switch even "all" picks nothing, so there clear and heal without a target answer
  // with an error.
  if (links.empty()) throw BadWord(Quote(text) + " picks no link between two different ports");
  return links;
}

// The settings of a "set" command, from words[next] on.
LinkFaultChange ReadSettings(const std::vector<std::string>& words, size_t next) {
  LinkFaultChange change;
  if (next == words.size()) throw BadWord("set needs a target and at least one setting");
  // value() hands out the next word as the setting's value and advances past it; a setting name at
  // the end of the line is an error.
  auto value = [&](const std::string& name) -> std::string_view {
    if (next == words.size()) throw BadWord(name + " needs a value");
    return words[next++];
  };
  while (next < words.size()) {
    // A setting given twice keeps its last value.
    const std::string name = words[next++];
    if (name == "loss") {
      change.loss_percent = ReadPercent(value(name));
    } else if (name == "delay") {
      change.delay_us = ReadTimeUs(value(name));
    } else if (name == "jitter") {
      change.jitter_us = ReadTimeUs(value(name));
    } else if (name == "duplicate") {
      change.duplicate_percent = ReadPercent(value(name));
    } else if (name == "reorder") {
      change.reorder_percent = ReadPercent(value(name));
      change.reorder_hold_us = ReadTimeUs(value(name));
    } else if (name == "rate") {
      change.rate_bytes_per_second = ReadRate(value(name));
    } else {
      throw BadWord("no setting " + Quote(name) +
                    " (loss, delay, jitter, duplicate, reorder or rate)");
    }
  }
  return change;
}

}  // namespace

void LinkFaultChange::ApplyTo(LinkFaults* faults) const {
  // Only the settings present in the change are written. "rate off" is present as 0, so it removes
  // the limit.
  if (loss_percent) faults->loss_percent = *loss_percent;
  if (delay_us) faults->delay_us = *delay_us;
  if (jitter_us) faults->jitter_us = *jitter_us;
  if (duplicate_percent) faults->duplicate_percent = *duplicate_percent;
  if (reorder_percent) faults->reorder_percent = *reorder_percent;
  if (reorder_hold_us) faults->reorder_hold_us = *reorder_hold_us;
  if (rate_bytes_per_second) faults->rate_bytes_per_second = *rate_bytes_per_second;
}

std::optional<SwitchCommand> ParseSwitchCommand(std::string_view line, size_t port_count,
                                                std::string* error) {
  std::vector<std::string> words;
  std::istringstream reader{std::string(line)};
  for (std::string word; reader >> word;) words.push_back(word);
  try {
    if (words.empty()) throw BadWord("an empty line is no command");
    const std::string& verb = words[0];
    SwitchCommand command;
    const bool has_target = words.size() > 1;
    // Each verb is matched with its word count: stats takes none, set at least a target, clear and
    // heal at most one, and partition exactly one. Anything else falls through to the usage error.
    if (verb == "stats" && !has_target) {
      command.kind = SwitchCommand::Kind::kStats;
    } else if (verb == "set" && has_target) {
      command.kind = SwitchCommand::Kind::kSet;
      command.links = ReadTarget(words[1], port_count);
      command.change = ReadSettings(words, 2);
    } else if ((verb == "clear" || verb == "heal") && words.size() <= 2) {
      command.kind = verb == "clear" ? SwitchCommand::Kind::kClear : SwitchCommand::Kind::kHeal;
      // Without a target, clear and heal act on every link.
      command.links = ReadTarget(has_target ? words[1] : "all", port_count);
    } else if (verb == "partition" && words.size() == 2) {
      command.kind = SwitchCommand::Kind::kPartition;
      command.links = ReadTarget(words[1], port_count);
    } else {
      throw BadWord(Quote(line) +
                    " is not a command: set TARGET SETTING..., clear [TARGET], partition TARGET, "
                    "heal [TARGET] or stats");
    }
    return command;
  } catch (const BadWord& bad) {
    *error = bad.what();
    return std::nullopt;
  }
}

}  // namespace lab
