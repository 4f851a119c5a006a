/*
 * Runs each loop's work as scheduler actions. PostWork and Queue schedule on the LAN, and Dispatch
 * holds work until Start and drops it after a quit. RunAsWork marks the loop as running through
 * EnterRunning and LeaveRunning, so that Current, CurrentOn and SharedSelf can find it.
 */
#include "platform/sim/loop.h"

#include <algorithm>
#include <limits>

#include "platform/pp_errors.h"
#include "platform/sim/host.h"
#include "platform/sim/lan.h"

namespace sim {

SimLoop::SimLoop(Lan& lan, Host* host, std::string name, bool started)
    : lan_(lan), host_(host), name_(std::move(name)), started_(started) {}

int32_t SimLoop::PostWork(const pp::CompletionCallback& callback, int64_t delay_ms) {
  if (quit_) return PP_ERROR_FAILED;
  if (host_) {
    const int32_t refusal = host_->faults().post_work.Check(name_);
    if (refusal != PP_OK) return refusal;
  }
  // The cap keeps the conversion to microseconds well inside int64_t; zero or negative delays run
  // as soon as possible.
  constexpr int64_t kLongestDelayMs = std::numeric_limits<int64_t>::max() / 4000;
  const int64_t delay_us = delay_ms <= 0 ? 0 : std::min(delay_ms, kLongestDelayMs) * 1000;
  Queue(delay_us, [callback] { callback.Run(PP_OK); });
  return PP_OK;
}

void SimLoop::PostQuit() {
  quit_ = true;
  // Work waiting for Start is dropped here without a trace; work already scheduled is dropped, and
  // traced, when it falls due.
  waiting_for_start_.clear();
}

void SimLoop::Schedule(int64_t delay_us, Action&& action) {
  lan_.scheduler().After(delay_us, std::move(action));
}

void SimLoop::TraceDroppedWork() {
  lan_.trace().Text(lan_.now_us(), TraceKind::kDroppedWork, name_);
}

std::shared_ptr<SimLoop> SimLoop::SharedSelf() {
  // This copies the reference running the current work instead of calling shared_from_this;
  // outside work, the loop must be owned by a shared_ptr.
  if (running_owner_) return *running_owner_;
  return std::static_pointer_cast<SimLoop>(shared_from_this());
}

SimLoop::Running SimLoop::EnterRunning(const std::shared_ptr<SimLoop>* owner) {
  // The previous running loop and owner are returned, so nested work restores them on leaving.
  const Running outer{lan_.running_loop(), running_owner_};
  lan_.set_running_loop(this);
  running_owner_ = owner;
  return outer;
}

void SimLoop::LeaveRunning(const Running& outer) {
  running_owner_ = outer.owner;
  lan_.set_running_loop(outer.loop);
}

void SimLoop::Start() {
  if (started_ || quit_) return;
  started_ = true;
  std::vector<Action> waiting;
  // Swapped out so that waiting_for_start_ ends empty; the held work is queued anew at delay 0, in
  // its original order.
  waiting.swap(waiting_for_start_);
  for (auto& work : waiting) Queue(0, std::move(work));
}

SimLoop* SimLoop::Current() {
  return dynamic_cast<SimLoop*>(pp::internal::CurrentLoop());
}

std::shared_ptr<SimLoop> SimLoop::CurrentOn(const Lan& lan) {
  // The loop the LAN is running, unless something set another current loop
  // since (then the general, slower look-up decides).
  SimLoop* loop = lan.running_loop();
  if (!loop || pp::internal::CurrentLoop() != loop) loop = Current();
  if (!loop || &loop->lan() != &lan) return nullptr;
  return loop->SharedSelf();
}

SimWorkerThread::SimWorkerThread(std::shared_ptr<SimLoop> loop, Host* host)
    : loop_(std::move(loop)), host_(host) {}

bool SimWorkerThread::Start() {
  // Fails for a null, already started or quit loop, or when the host's start_thread fault refuses
  // the loop's name.
  if (!loop_ || loop_->started() || loop_->quit()) return false;
  if (host_ && host_->faults().start_thread.Check(loop_->name()) != PP_OK) return false;
  loop_->Start();
  return true;
}

void SimWorkerThread::QuitAndJoin() {
  if (loop_) loop_->PostQuit();
}

}  // namespace sim
