// sim::Action: what the scheduler runs. A move-only `void()` callable like
// std::function, but with room for 64 bytes of capture inside, so that the
// actions the simulated LAN makes for every delivery and every piece of loop
// work (a shared_ptr or two, a completion callback, a result) need no heap
// allocation; a larger capture goes to the heap.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace sim {

class Action {
 public:
  Action() = default;
  Action(std::nullptr_t) {}  // NOLINT: as std::function
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Action> &&
                                                    std::is_invocable_v<std::decay_t<F>&>>>
  Action(F&& f) {  // NOLINT: as std::function
    using Stored = std::decay_t<F>;
    if constexpr (sizeof(Stored) <= kInlineBytes && alignof(Stored) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Stored>) {
      new (storage_) Stored(std::forward<F>(f));
      ops_ = &kInlineOps<Stored>;
    } else {
      *reinterpret_cast<Stored**>(storage_) = new Stored(std::forward<F>(f));
      ops_ = &kHeapOps<Stored>;
    }
  }
  Action(Action&& other) noexcept { MoveFrom(other); }
  Action& operator=(Action&& other) noexcept {
    if (this != &other) {
      Reset();
      MoveFrom(other);
    }
    return *this;
  }
  Action& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  ~Action() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->call(storage_); }

 private:
  static constexpr size_t kInlineBytes = 64;

  struct Ops {
    void (*call)(void* storage);
    void (*move)(void* from, void* to);  // constructs at `to`, destroys at `from`
    void (*destroy)(void* storage);
  };
  template <typename Stored>
  static constexpr Ops kInlineOps = {
      [](void* storage) { (*static_cast<Stored*>(storage))(); },
      [](void* from, void* to) {
        new (to) Stored(std::move(*static_cast<Stored*>(from)));
        static_cast<Stored*>(from)->~Stored();
      },
      [](void* storage) { static_cast<Stored*>(storage)->~Stored(); }};
  template <typename Stored>
  static constexpr Ops kHeapOps = {
      [](void* storage) { (**static_cast<Stored**>(storage))(); },
      [](void* from, void* to) { *static_cast<Stored**>(to) = *static_cast<Stored**>(from); },
      [](void* storage) { delete *static_cast<Stored**>(storage); }};

  void MoveFrom(Action& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }
  void Reset() {
    if (!ops_) return;
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace sim
