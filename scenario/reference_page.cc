/*
 * Turns what a device's module posts into the reference page's records and replies. OnPosted sorts
 * posts into dictionaries, log lines and other values. A VERSION dictionary restarts the schedule
 * through StartSchedule, and play-time entries are parsed, summed into a position sample and
 * mapped to a page index. Log lines set the role. The device's stop observer marks the page down,
 * and the page then follows nothing until the next VERSION. Replies go out through Send, which
 * counts them.
 */
#include "scenario/reference_page.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace scenario {
namespace {

// Matched at the end of a log line, so any prefix the logger adds does not matter.
constexpr char kParentLine[] = "Device is set to parent";
constexpr char kChildLine[] = "Device is set to child";

// The keys the page reads.
constexpr std::string_view kVersionKey = "VERSION";
constexpr std::string_view kRequestDeviceIpKey = "REQUEST_DEVICE_IP";
constexpr std::string_view kPlayTimeKey = "SET_PLAYTIME";
constexpr std::string_view kElapsedPagesKey = "SET_ELAPSED_PAGES_PLAYTIME";

// A whole decimal integer, sign allowed; nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // A leading plus is refused.
  if (begin != end && *begin == '+') return std::nullopt;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Fails on overflow, on empty text and on trailing characters, since "12a" stops at the 'a'
  // short of end.
  if (error != std::errc() || stop != end || begin == end) return std::nullopt;
  return value;
}

bool EndsWith(const std::string& text, const std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const char* DeviceRoleName(DeviceRole role) {
  switch (role) {
    case DeviceRole::kDown:
      return "down";
    case DeviceRole::kChild:
      return "child";
    case DeviceRole::kParent:
      return "parent";
  }
  return "?";
}

ReferencePage::ReferencePage(Device& device, int32_t sync_id, std::vector<int64_t> schedule_ms)
    : device_(device), sync_id_(sync_id), schedule_ms_(std::move(schedule_ms)) {
  // An empty schedule would leave PageIndexAt no last page to fall back to.
  if (schedule_ms_.empty()) throw std::invalid_argument("ReferencePage: empty frame schedule");
  for (const int64_t duration : schedule_ms_) {
    schedule_total_ms_ += duration;
    // Running sums: durations {1000, 2000} give ends {1000, 3000} and a total of 3000.
    page_ends_ms_.push_back(schedule_total_ms_);
  }
  // An instance already running counts as a child until its log says otherwise; this sets the role
  // directly, so no role event is recorded.
  if (device_.instance()) role_ = DeviceRole::kChild;
  device_.page().SetObserver([this](const sim::PostedValue& posted) { OnPosted(posted); });
  device_.SetStopObserver([this] { DeviceDown(); });
}

ReferencePage::~ReferencePage() {
  // Unhooks before the page goes, so the device no longer calls into a destroyed page.
  device_.SetStopObserver(nullptr);
  device_.page().SetObserver(nullptr);
}

size_t ReferencePage::PageIndexAt(int64_t position_ms) const {
  // A play time equal to the page's duration is still within that page, as
  // the module counts it.
  const auto it = std::lower_bound(page_ends_ms_.begin(), page_ends_ms_.end(), position_ms);
  // With ends {1000, 3000}: 1000 gives page 0, 1001 gives page 1, 3500 stays on the last page 1,
  // and -5 gives page 0.
  if (it == page_ends_ms_.end()) return page_ends_ms_.size() - 1;
  return static_cast<size_t>(it - page_ends_ms_.begin());
}

std::optional<int64_t> ReferencePage::position_ms() const {
  if (samples_.empty()) return std::nullopt;
  return samples_.back().position_ms;
}

void ReferencePage::ForgetSamplesBefore(int64_t time_us) {
  const auto later =
      std::find_if(samples_.begin(), samples_.end(),
                   [&](const PositionSample& sample) { return sample.time_us >= time_us; });
  // The last sample before time_us is kept because it still holds at time_us; samples at 1, 2 and
  // 3 s with time 2.5 s leave 2 s and 3 s.
  if (later - samples_.begin() > 1) samples_.erase(samples_.begin(), later - 1);
}

std::optional<int64_t> ReferencePage::position_time_us() const {
  if (samples_.empty() || !samples_.back().position_ms) return std::nullopt;
  return samples_.back().time_us;
}

void ReferencePage::DeviceDown() {
  const int64_t now = device_.host().lan().now_us();
  play_time_ms_.reset();
  elapsed_pages_ms_.reset();
  // A gap sample follows only a real position, so repeated downs add no duplicate gaps.
  if (!samples_.empty() && samples_.back().position_ms) samples_.push_back({now, std::nullopt});
  SetRole(DeviceRole::kDown, now, false);
}

void ReferencePage::OnPosted(const sim::PostedValue& posted) {
  if (posted.value.is_dictionary()) {
    ++counts_.dictionaries_received;
    OnDictionary(posted.value, posted.time_us);
  } else if (posted.value.is_string()) {
    ++counts_.log_lines_received;
    OnLogLine(posted.value.AsString(), posted.time_us);
  } else {
    ++counts_.other_values_received;
  }
}

void ReferencePage::OnDictionary(const pp::Var& value, int64_t time_us) {
  const pp::VarDictionary message(value);
  // VERSION is handled even while down, because that is how a restarted instance brings the page
  // back.
  if (message.HasKey(kVersionKey)) StartSchedule(time_us);
  // A device that is down says nothing; whatever its dying instance still
  // posts is not the page's to follow.
  if (role_ == DeviceRole::kDown) return;
  if (message.HasKey(kRequestDeviceIpKey)) {
    ++counts_.device_ip_requests;
    Send("SET_DEVICEIP", device_.address());
  }

  bool told = false;
  // Each key present updates its own field; a non-string or unreadable value is counted and leaves
  // the earlier value in place.
  const auto take = [&](std::string_view key, std::optional<int64_t>& field) {
    const pp::Var* entry = message.Find(key);
    if (!entry) return;
    const auto number = entry->is_string() ? ParseDecimal(entry->AsStringView()) : std::nullopt;
    if (!number) {
      ++counts_.unreadable_numbers;
      return;
    }
    field = number;
    told = true;
  };
  take(kPlayTimeKey, play_time_ms_);
  take(kElapsedPagesKey, elapsed_pages_ms_);
  if (!told) return;
  ++counts_.play_time_messages;
  // A position needs both parts; since a start clears both, one message alone after a start gives
  // no sample.
  if (!play_time_ms_ || !elapsed_pages_ms_) return;

  // Wrapping addition: the module passes on whatever numbers it holds.
  const int64_t position = static_cast<int64_t>(static_cast<uint64_t>(*elapsed_pages_ms_) +
                                                static_cast<uint64_t>(*play_time_ms_));
  samples_.push_back({time_us, position});
  // Position 1500 with ends {1000, 3000} moves from page 0 to page 1 and sends 2000, that page's
  // duration.
  const size_t index = PageIndexAt(position);
  if (index != page_index_) {
    page_index_ = index;
    ++counts_.page_changes;
    Send("SET_TOTAL_PLAYTIME", std::to_string(schedule_ms_[index]));
  }
}

void ReferencePage::OnLogLine(const std::string& line, int64_t time_us) {
  if (role_ == DeviceRole::kDown) return;
  if (EndsWith(line, kParentLine)) {
    SetRole(DeviceRole::kParent, time_us, true);
  } else if (EndsWith(line, kChildLine)) {
    SetRole(DeviceRole::kChild, time_us, true);
  }
}

void ReferencePage::StartSchedule(int64_t time_us) {
  ++counts_.starts;
  play_time_ms_.reset();
  elapsed_pages_ms_.reset();
  // As in DeviceDown, a gap sample marks that the previous instance's position no longer stands.
  if (!samples_.empty() && samples_.back().position_ms) {
    samples_.push_back({time_us, std::nullopt});
  }
  // A fresh instance is a child, whatever the previous one was.
  SetRole(DeviceRole::kChild, time_us, false);
  page_index_ = 0;
  Send("SET_TOTAL_SCHEDULE_PLAYTIME", std::to_string(schedule_total_ms_));
  Send("SET_TOTAL_PLAYTIME", std::to_string(schedule_ms_[0]));
  Send("START_CLOCK_WITH_SYNC_ID", std::to_string(sync_id_));
}

void ReferencePage::Send(const std::string& key, const std::string& value) {
  ++counts_.messages_sent;
  device_.Send(key, value);
}

void ReferencePage::SetRole(DeviceRole role, int64_t time_us, bool announced) {
  // An announced role is recorded even when unchanged, so each role line the module logs appears;
  // an unannounced one is recorded only on a change.
  if (role == role_ && !announced) return;
  role_ = role;
  role_events_.push_back({time_us, role, announced});
}

}  // namespace scenario
