/*
 * Holds the frames waiting for one page in a mutex-guarded queue bounded in bytes. Any thread may
 * Push, the door's thread calls Pop, and Close stops the outbox and drops what is left.
 * queued_bytes_ is the sum of the queued frame sizes, so the limit check is one comparison, and an
 * overflow closes the outbox for good.
 */
#include "host/page_outbox.h"

#include <utility>

namespace host {

PageOutbox::PageOutbox(size_t limit_bytes, std::function<void()> wake)
    : limit_bytes_(limit_bytes), wake_(std::move(wake)) {}

PageOutbox::PushResult PageOutbox::Push(std::string frame) {
  bool was_empty = false;
  bool overflowing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return PushResult::kClosed;
    // A frame larger than the whole limit overflows even an empty outbox; with a limit of 1024 and
    // 1000 bytes queued, a 30-byte frame overflows.
    if (queued_bytes_ + frame.size() > limit_bytes_) {
      closed_ = true;
      overflowed_ = true;
      overflowing = true;
    } else {
      was_empty = frames_.empty();
      queued_bytes_ += frame.size();
      frames_.push_back(std::move(frame));
    }
  }
  // wake_ runs outside the lock, so it may call back into Pop without deadlocking on the
  // non-recursive mutex.
  if (overflowing) {
    wake_();
    return PushResult::kOverflowed;
  }
  if (was_empty) wake_();
  return PushResult::kQueued;
}

std::optional<std::string> PageOutbox::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  queued_bytes_ -= frame.size();
  return frame;
}

PageOutbox::Dropped PageOutbox::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  // overflowed_ stays set after Close, so a caller can still tell an overflowed page from one that
  // left.
  const Dropped dropped{frames_.size(), queued_bytes_};
  frames_.clear();
  queued_bytes_ = 0;
  return dropped;
}

bool PageOutbox::overflowed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return overflowed_;
}

}  // namespace host
