/*
 * Routes SIGINT and SIGTERM through a non-blocking signalfd and lets a tool poll that descriptor
 * beside its own socket.
 */
#include "tools/common/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tool_kit {

std::unique_ptr<StopSignals> StopSignals::Install(std::string* error) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The signals must be blocked before signalfd is made, or their default action would end the
  // process instead of making the descriptor readable.
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
    *error = std::string("cannot block SIGINT and SIGTERM: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<StopSignals> signals(new StopSignals);
  signals->fd_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals->fd_ < 0) {
    *error = std::string("signalfd: ") + std::strerror(errno);
    // Returning null destroys the half-made object, whose destructor sees fd_ still negative and
    // closes nothing.
    return nullptr;
  }
  return signals;
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) close(fd_);
}

WaitOutcome WaitForInput(int fd, const StopSignals& signals, std::chrono::milliseconds timeout) {
  pollfd watched[2] = {{signals.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  // The clamp to 0..60000 ms keeps the value inside poll's int and stops a negative timeout from
  // meaning wait forever.
  const auto milliseconds = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      timeout.count(), 0, std::chrono::milliseconds::rep{60000}));
  const int ready = poll(watched, 2, milliseconds);
  // An interrupted poll counts as a timeout, so the caller simply loops again.
  if (ready < 0) return errno == EINTR ? WaitOutcome::kTimedOut : WaitOutcome::kFailed;
  if (ready == 0) return WaitOutcome::kTimedOut;
  // The signal descriptor is checked first, so a stop wins when both are ready.
  if ((watched[0].revents & POLLIN) != 0) return WaitOutcome::kStopRequested;
  // POLLERR counts as readable, so the caller's next receive reports the error.
  if ((watched[1].revents & (POLLIN | POLLERR)) != 0) return WaitOutcome::kReadable;
  return WaitOutcome::kFailed;
}

}  // namespace tool_kit
