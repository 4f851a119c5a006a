// The values waiting to go out to one WebSocket page, bounded in bytes, so
// that a page that stops reading (a frozen tab) can neither block the module's
// threads nor grow the program's memory without end.
//
// Module threads push formatted values; the door's thread pops them one frame
// at a time. When a push would pass the limit the outbox overflows: it takes
// nothing more and the door drops the connection. Once closed (the page left,
// or overflowed) every push is refused, and the caller writes the value to
// stderr instead, so that nothing the module says vanishes unseen.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace host {

class PageOutbox {
 public:
  enum class PushResult {
    kQueued,
    kOverflowed,  // this push made the outbox overflow; the value was not queued
    kClosed,      // the outbox takes nothing any more
  };
  struct Dropped {
    size_t frames = 0;
    size_t bytes = 0;
  };

  // `wake` is called (from the pushing thread, without the lock) whenever a
  // frame arrives in an empty outbox and when it overflows.
  PageOutbox(size_t limit_bytes, std::function<void()> wake);

  // Any thread; never blocks on the page.
  PushResult Push(std::string frame);
  // The door's thread: the oldest waiting frame, or nothing.
  std::optional<std::string> Pop();
  // Takes nothing more; returns what was still waiting, now dropped.
  Dropped Close();

  bool overflowed() const;
  size_t limit_bytes() const { return limit_bytes_; }

 private:
  const size_t limit_bytes_;
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<std::string> frames_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
};

}  // namespace host
