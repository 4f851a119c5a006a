// Logical message loops. Every worker thread and every embedding's platform
// main thread is a SimLoop: its work is an action on the LAN's scheduler that
// runs with the loop set as the current one (pp::MessageLoop::GetCurrent), on
// the scheduler's one OS thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/sim/action.h"

namespace sim {

class Host;
class Lan;

class SimLoop : public pp::LoopBackend {
 public:
  // `host` is the device whose code the loop runs (its page gets what the
  // code posts); null for loops of no device.
  SimLoop(Lan& lan, Host* host, std::string name, bool started);

  // pp::LoopBackend. PostWork is refused with the host's injected post_work
  // code, and with PP_ERROR_FAILED once the loop has quit.
  int32_t PostWork(const pp::CompletionCallback& callback, int64_t delay_ms) override;
  void PostQuit() override;
  std::string name() const override { return name_; }
  // The same without a copy, for what runs once per posted value.
  const std::string& label() const { return name_; }

  // Queues `work` (a callable) to run on this loop `delay_us` from now,
  // without refusals: the platform's own completions and page messages come
  // this way. Dropped (and traced) if the loop has quit by then. The work goes
  // into the scheduler's action as it is, without an allocation when small.
  template <typename Work>
  void Queue(int64_t delay_us, Work work) {
    Schedule(delay_us,
             [self = SharedSelf(), work = std::move(work)]() mutable { Dispatch(self, work); });
  }
  // Runs `work` now as the work of `loop`, unless it has quit (then it is
  // dropped and traced). For scheduler actions that are already due; `loop`
  // is the caller's own reference, which outlives the work.
  template <typename Work>
  static void RunAsWork(const std::shared_ptr<SimLoop>& loop, Work&& work) {
    if (loop->quit_) {
      loop->TraceDroppedWork();
      return;
    }
    pp::internal::ScopedCurrentLoop current(loop.get());
    const Running outer = loop->EnterRunning(&loop);
    work();
    loop->LeaveRunning(outer);
  }

  // Work queued before Start waits for it.
  void Start();
  bool started() const { return started_; }
  bool quit() const { return quit_; }
  Host* host() const { return host_; }
  Lan& lan() const { return lan_; }

  // The SimLoop whose work is running on this thread, if any.
  static SimLoop* Current();
  // The same, when it belongs to `lan`; the loop an operation started now
  // completes on.
  static std::shared_ptr<SimLoop> CurrentOn(const Lan& lan);

 private:
  template <typename Work>
  static void Dispatch(const std::shared_ptr<SimLoop>& loop, Work& work) {
    if (!loop->quit_ && !loop->started_) {
      loop->waiting_for_start_.emplace_back(std::move(work));
      return;
    }
    RunAsWork(loop, work);
  }
  // A reference to this loop. While its work runs, a copy of the reference
  // that runs it: shared_from_this() costs an atomic compare-and-swap, and
  // most operations (a receive, the next tick) start on the running loop.
  std::shared_ptr<SimLoop> SharedSelf();
  void Schedule(int64_t delay_us, Action&& action);
  void TraceDroppedWork();
  // Makes this the loop the LAN is running, held by `owner`; gives what was
  // running before.
  struct Running {
    SimLoop* loop;
    const std::shared_ptr<SimLoop>* owner;
  };
  Running EnterRunning(const std::shared_ptr<SimLoop>* owner);
  void LeaveRunning(const Running& outer);

  Lan& lan_;
  Host* host_;
  std::string name_;
  bool started_;
  bool quit_ = false;
  // The reference that runs this loop's current work; null when none runs.
  const std::shared_ptr<SimLoop>* running_owner_ = nullptr;
  std::vector<Action> waiting_for_start_;
};

class SimWorkerThread : public pp::WorkerThreadBackend {
 public:
  // `loop` is null when the platform refused to make one.
  SimWorkerThread(std::shared_ptr<SimLoop> loop, Host* host);

  std::shared_ptr<pp::LoopBackend> loop() override { return loop_; }
  // Registers the loop so that its work runs; there is no OS thread.
  bool Start() override;
  // Quits the loop; nothing to wait for.
  void QuitAndJoin() override;

 private:
  std::shared_ptr<SimLoop> loop_;
  Host* host_;
};

}  // namespace sim
