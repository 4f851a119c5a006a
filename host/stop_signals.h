// SIGINT and SIGTERM as one call on a thread of their own, so that a program
// can end its embed in an orderly way instead of dying mid-step.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace host {

// Blocks SIGINT and SIGTERM on the calling thread and on every thread it
// starts afterwards (call it before any thread starts), and ignores SIGPIPE:
// a page that went away must not kill the embed mid-destruction.
void BlockStopSignals();

// Waits for SIGINT and SIGTERM (blocked everywhere else) on its own thread and
// calls `on_signal` there for each.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void()> on_signal);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace host
