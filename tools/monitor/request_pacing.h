// When pacewire-monitor sends each device its set-monitoring request.
//
// A device opens its receiver a few seconds after it starts and forgets
// monitoring when it restarts, so a request to a device that does not answer
// is likely lost: until the device answers, its request is repeated every
// kSearchEvery. A device that answers gets the slow repeat, which only renews
// monitoring before the device switches it off by itself; one that falls
// silent for kSilentAfter is searched for again. Pure logic: the caller passes
// the time in, on a steady clock, in ms.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pacewire_monitor {

class RequestPacing {
 public:
  static constexpr std::chrono::milliseconds kSearchEvery{1000};
  // Ten monitoring packets missed in a row; longer than any pause of a device
  // that still has monitoring on.
  static constexpr std::chrono::milliseconds kSilentAfter{3000};

  // Every device's first request is due at `start_ms`.
  RequestPacing(size_t devices, std::chrono::milliseconds slow_every, int64_t start_ms);

  // The devices whose request is due at `now_ms`, in order; each is counted
  // as sent then.
  std::vector<size_t> TakeDue(int64_t now_ms);
  // A monitoring or notify packet of `device` arrived at `now_ms`.
  void Answered(size_t device, int64_t now_ms);
  // When the next request falls due, unless an answer comes first.
  int64_t NextDueMs() const;

 private:
  struct Device {
    int64_t last_sent_ms = 0;
    bool sent = false;
    std::optional<int64_t> last_answer_ms;
  };

  int64_t DueMs(const Device& device) const;

  int64_t slow_every_ms_;
  int64_t search_every_ms_;
  int64_t start_ms_;
  std::vector<Device> devices_;
};

}  // namespace pacewire_monitor
