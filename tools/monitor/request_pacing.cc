/*
 * Keeps, per device, when its request was last sent and when it last answered, and derives each
 * device's due time from those two times; TakeDue stamps every due device as sent at the given
 * time.
 */
#include "tools/monitor/request_pacing.h"

#include <algorithm>
#include <limits>

namespace pacewire_monitor {

RequestPacing::RequestPacing(size_t devices, std::chrono::milliseconds slow_every, int64_t start_ms)
    : slow_every_ms_(slow_every.count()),
      search_every_ms_(kSearchEvery.count()),
      start_ms_(start_ms),
      devices_(devices) {}

int64_t RequestPacing::DueMs(const Device& device) const {
  if (!device.sent) return start_ms_;
  int64_t search_due = device.last_sent_ms + search_every_ms_;
  // An answer postpones the search until the device has been silent long
  // enough to have lost monitoring.
  if (device.last_answer_ms) {
    // Sent at 10000 and answered at 10050, the search falls due at max(11000, 13050) = 13050.
    search_due = std::max(search_due, *device.last_answer_ms + kSilentAfter.count());
  }
  return std::min(device.last_sent_ms + slow_every_ms_, search_due);
}

std::vector<size_t> RequestPacing::TakeDue(int64_t now_ms) {
  std::vector<size_t> due;
  for (size_t i = 0; i < devices_.size(); ++i) {
    // A request due exactly at now_ms counts as due.
    if (DueMs(devices_[i]) > now_ms) continue;
    devices_[i].sent = true;
    devices_[i].last_sent_ms = now_ms;
    due.push_back(i);
  }
  return due;
}

void RequestPacing::Answered(size_t device, int64_t now_ms) {
  // at() throws for an unknown index instead of writing past the end.
  devices_.at(device).last_answer_ms = now_ms;
}

int64_t RequestPacing::NextDueMs() const {
  int64_t next = std::numeric_limits<int64_t>::max();
  for (const Device& device : devices_) next = std::min(next, DueMs(device));
  return next;
}

}  // namespace pacewire_monitor
