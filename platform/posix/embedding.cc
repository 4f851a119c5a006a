#include "platform/posix/embedding.h"

#include <chrono>
#include <utility>

#include "platform/posix/clocks.h"

namespace posix {

// Routes one embed's requests. Posted values go to the embedder's sink under a mutex, and worker
// threads, UDP sockets and resolvers are made by the referenced Runtime.
Embedding::Embedding(Runtime& runtime, MessageSink sink)
    : runtime_(runtime), sink_(std::move(sink)) {}

void Embedding::PostMessage(const pp::Var& message) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  // An empty sink drops the value. The lock keeps sink calls from several posting threads from
  // overlapping.
  if (sink_) sink_(message);
}

std::unique_ptr<pp::WorkerThreadBackend> Embedding::CreateWorkerThread() {
  // Passed straight to the Runtime, so every embedding on one runtime shares its network thread.
  return runtime_.CreateWorkerThread();
}

std::shared_ptr<pp::UDPSocketBackend> Embedding::CreateUDPSocket() {
  return runtime_.CreateUDPSocket();
}

std::shared_ptr<pp::HostResolverBackend> Embedding::CreateHostResolver() {
  return runtime_.CreateHostResolver();
}

int64_t Embedding::WallClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Embedding::MonotonicClockMicros() {
  return MonotonicMicrosNow();
}

}  // namespace posix
