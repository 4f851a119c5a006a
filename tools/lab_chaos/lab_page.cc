#include "tools/lab_chaos/lab_page.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "lab/page_lines.h"

namespace lab_chaos {
namespace {

using scenario::DeviceRole;

// A decimal integer, as text or as a JSON number.
std::optional<int64_t> NumberOf(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

bool EndsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A clock older than this before the line was read is not one the module
// could have told: its offset is looked for no further back.
constexpr auto kLongestPostToRead = std::chrono::seconds(5);

// A negative play time further back than this is no early telling of a pass
// (the receive path is never held up that long): it is recorded as told, for
// the checks to judge.
constexpr int64_t kLongestEarlyPassMs = 5000;

}  // namespace

int64_t RunEpoch::SinceUs(lab::Clock::time_point at) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(at - steady).count();
}

LabPage::LabPage(std::string address, int32_t sync_id, std::vector<int64_t> schedule_ms,
                 RunEpoch epoch)
    : address_(std::move(address)),
      sync_id_(sync_id),
      schedule_ms_(std::move(schedule_ms)),
      epoch_(epoch) {
  int64_t end = 0;
  for (const int64_t page : schedule_ms_) page_ends_ms_.push_back(end += page);
  record_.address = address_;
  offsets_.push_back({epoch.steady, 0});
}

int64_t LabPage::schedule_total_ms() const {
  return page_ends_ms_.empty() ? 0 : page_ends_ms_.back();
}

void LabPage::Attach(lab::ChildProcess* process, lab::Clock::time_point at) {
  std::lock_guard lock(mutex_);
  process_ = process;
  attached_ = true;
  play_time_ms_.reset();
  elapsed_pages_ms_.reset();
  page_index_ = 0;
  record_.roles.push_back({epoch_.SinceUs(at), DeviceRole::kChild, false});
  Send("SET_TOTAL_SCHEDULE_PLAYTIME", std::to_string(schedule_total_ms()));
  Send("SET_TOTAL_PLAYTIME", std::to_string(schedule_ms_.front()));
  Send("START_CLOCK_WITH_SYNC_ID", std::to_string(sync_id_));
  Send("SET_DEVICEIP", address_);
}

void LabPage::Detach(lab::Clock::time_point at) {
  std::lock_guard lock(mutex_);
  process_ = nullptr;
  attached_ = false;
  const int64_t now_us = epoch_.SinceUs(at);
  if (!record_.positions.empty() && record_.positions.back().position_ms) {
    record_.positions.push_back({now_us, std::nullopt});
  }
  record_.roles.push_back({now_us, DeviceRole::kDown, false});
}

void LabPage::ClockSet(int64_t offset_ms, lab::Clock::time_point at) {
  std::lock_guard lock(mutex_);
  offsets_.push_back({at, offset_ms});
}

void LabPage::GoDeaf(lab::Clock::time_point until) {
  std::lock_guard lock(mutex_);
  deaf_until_ = until;
}

void LabPage::Send(const std::string& key, const std::string& value) {
  const std::string line = lab::PageMessage(key, value);
  transcript_ += "< " + line + "\n";
  if (process_ != nullptr) process_->WriteLine(line);
}

std::optional<int64_t> LabPage::WallOffsetAt(lab::Clock::time_point at, int64_t clock_us) const {
  // Around a step the module may have dated the line by either offset: the
  // one that puts the position nearest the moment the line was read is the
  // one it used (the offsets differ by seconds, the read by milliseconds).
  const int64_t read_wall_us = epoch_.wall_us + epoch_.SinceUs(at);
  std::optional<int64_t> best;
  int64_t best_distance = 0;
  for (size_t i = 0; i < offsets_.size(); ++i) {
    const bool in_force_since = offsets_[i].at <= at;
    const bool ended_before =
        i + 1 < offsets_.size() && offsets_[i + 1].at < at - kLongestPostToRead;
    if (!in_force_since || ended_before) continue;
    const int64_t distance = std::llabs(clock_us - offsets_[i].offset_ms * 1000 - read_wall_us);
    if (!best || distance < best_distance) {
      best = offsets_[i].offset_ms;
      best_distance = distance;
    }
  }
  return best;
}

void LabPage::OnLine(std::string_view line, lab::Clock::time_point read_at) {
  {
    // A deaf page leaves its channel unread: the module's lines pile up in
    // the pipe, as they do in a browser whose page hangs.
    lab::Clock::time_point deaf_until;
    {
      std::lock_guard lock(mutex_);
      deaf_until = deaf_until_;
    }
    if (read_at < deaf_until) {
      std::this_thread::sleep_until(deaf_until);
      read_at = lab::Clock::now();
    }
  }
  std::lock_guard lock(mutex_);
  const int64_t now_us = epoch_.SinceUs(read_at);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%9.3f ", static_cast<double>(now_us) / 1000);
  transcript_ += stamp;
  transcript_.append(line);
  transcript_ += "\n";
  if (!attached_) return;  // a killed instance's last words

  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (EndsWith(text, "Device is set to parent")) {
      record_.roles.push_back({now_us, DeviceRole::kParent, true});
    } else if (EndsWith(text, "Device is set to child")) {
      record_.roles.push_back({now_us, DeviceRole::kChild, true});
    }
    return;
  }
  if (!value.is_object()) return;
  if (value.contains("REQUEST_DEVICE_IP")) Send("SET_DEVICEIP", address_);
  bool told = false;
  for (const auto& [key, field] : {std::pair{"SET_PLAYTIME", &play_time_ms_},
                                   {"SET_ELAPSED_PAGES_PLAYTIME", &elapsed_pages_ms_}}) {
    const auto entry = value.find(key);
    if (entry == value.end()) continue;
    if (const auto number = NumberOf(*entry)) {
      *field = number;
      told = true;
    }
  }
  if (!told || !play_time_ms_ || !elapsed_pages_ms_) return;

  int64_t held_us = now_us;
  const auto clock = value.find("PLAYTIME_CLOCK");
  if (clock != value.end() && clock->is_string()) {
    const double clock_ms = std::strtod(clock->get_ref<const std::string&>().c_str(), nullptr);
    const auto clock_us = static_cast<int64_t>(std::llround(clock_ms * 1000));
    if (const auto offset_ms = WallOffsetAt(read_at, clock_us)) {
      held_us = clock_us - *offset_ms * 1000 - epoch_.wall_us;
    }
  }
  // A negative play time is a page's position for a moment before its pass
  // began: a datagram that arrived before the tick that started the pass but
  // was taken in after it is dated at its arrival (a receive thread held up,
  // as under ThreadSanitizer on a busy machine, makes that hundreds of ms). A
  // page that shows the position plus the time since shows the pass from its
  // start on, and sees the line only after the pass began: the line is
  // recorded as that start.
  int64_t play_time_ms = *play_time_ms_;
  if (play_time_ms < 0 && play_time_ms >= -kLongestEarlyPassMs) {
    held_us -= play_time_ms * 1000;
    play_time_ms = 0;
  }
  const int64_t position = static_cast<int64_t>(static_cast<uint64_t>(*elapsed_pages_ms_) +
                                                static_cast<uint64_t>(play_time_ms));
  // Kept in time order: a position held at a datagram's arrival can be told
  // after one held at a later tick.
  auto& positions = record_.positions;
  const auto place = std::upper_bound(positions.begin(), positions.end(), held_us,
                                      [](int64_t time_us, const scenario::PositionSample& sample) {
                                        return time_us < sample.time_us;
                                      });
  positions.insert(place, {held_us, position});

  const auto page = std::lower_bound(page_ends_ms_.begin(), page_ends_ms_.end(), position);
  const size_t index = page == page_ends_ms_.end()
                           ? page_ends_ms_.size() - 1
                           : static_cast<size_t>(page - page_ends_ms_.begin());
  if (index != page_index_) {
    page_index_ = index;
    Send("SET_TOTAL_PLAYTIME", std::to_string(schedule_ms_[index]));
  }
}

chaos::DeviceRecord LabPage::Record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::string LabPage::Transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

size_t LabPage::position_count() const {
  std::lock_guard lock(mutex_);
  return record_.positions.size();
}

}  // namespace lab_chaos
