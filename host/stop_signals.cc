/*
 * Blocks SIGINT and SIGTERM for the whole process at startup, then takes them synchronously with
 * sigwait on one dedicated thread, so the callback runs as ordinary code rather than inside a
 * signal handler.
 */
#include "host/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace host {

namespace {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> on_signal) {
  thread_ = std::thread([this, on_signal = std::move(on_signal)] {
    const sigset_t set = StopSignalSet();
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0) continue;
      if (stopping_) return;
      on_signal();
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  // stopping_ is set before the thread's own SIGTERM wakes sigwait, so the loop returns instead of
  // calling on_signal.
  stopping_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace host
