// Reading and writing the embedder programs' page channel: one JSON value per
// line, page messages in, posted values out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab/timed_record.h"

namespace lab {

// One page message line: {"key":...,"value":...}.
inline std::string PageMessage(std::string_view key, std::string_view value) {
  return nlohmann::json{{"key", key}, {"value", value}}.dump();
}

// The page messages that start a Pacewire device in sync group `sync_id`: one
// page of `page_ms` in a schedule of `schedule_ms`, and the device's address.
inline std::vector<std::string> SyncGroupStart(int sync_id, int32_t page_ms, int32_t schedule_ms,
                                               std::string_view device_ip) {
  return {PageMessage("SET_TOTAL_SCHEDULE_PLAYTIME", std::to_string(schedule_ms)),
          PageMessage("SET_TOTAL_PLAYTIME", std::to_string(page_ms)),
          PageMessage("START_CLOCK_WITH_SYNC_ID", std::to_string(sync_id)),
          PageMessage("SET_DEVICEIP", device_ip)};
}

// The text of a posted log line (a JSON string); nothing for other lines.
inline std::optional<std::string> PostedText(const std::string& line) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

inline bool IsPostedText(const std::string& line, std::string_view text) {
  const std::optional<std::string> posted = PostedText(line);
  return posted && *posted == text;
}

// The text under `key` of a posted dictionary; nothing when the line is not a
// dictionary with that entry as a text.
inline std::optional<std::string> PostedEntry(const std::string& line, const std::string& key) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto entry = value.find(key);
  if (entry == value.end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

// Whether the role a Pacewire page was told of last is parent; every device
// starts as a child.
inline bool EndsAsParent(const TimedRecord<std::string>& page) {
  bool parent = false;
  for (const auto& line : page.Snapshot()) {
    if (IsPostedText(line.value, "[LOG]: Device is set to parent")) parent = true;
    if (IsPostedText(line.value, "[LOG]: Device is set to child")) parent = false;
  }
  return parent;
}

}  // namespace lab
