// The thread that makes, binds, sets and closes every kernel socket of a
// Runtime, and resolves names.
//
// A module's socket is used from several threads (made on one worker, read on
// another, closed from a third). Whatever must happen in the order of the
// calls (a close before a later bind of the same port) or may wait (a name
// look-up, a send the kernel cannot take yet) is handed to this one thread,
// and its result posted back to the loop of the thread that asked. Reads, and
// sends the kernel takes at once, happen on the asking thread without a
// hand-over (udp_socket.h). Module threads never block on the network.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "platform/backend.h"
#include "platform/completion_callback.h"

namespace posix {

class Network {
 public:
  Network();
  // Stops the thread and destroys what is still pending; every socket and
  // resolver made on this network must be released before (the Runtime
  // documents this for its embedders).
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  asio::io_context& io() { return io_; }
  // Runs `task` on the network thread, in the order of the calls.
  template <typename Task>
  void Run(Task&& task) {
    asio::post(io_, std::forward<Task>(task));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::thread thread_;
};

// The loop current on the calling thread, or null.
std::shared_ptr<pp::LoopBackend> CurrentLoop();

// Runs `deliver` on `loop` as one piece of its work; dropped if the loop has quit.
// `deliver` goes straight into the loop's callback, wrapped once.
template <typename Deliver>
void PostToLoop(const std::shared_ptr<pp::LoopBackend>& loop, Deliver&& deliver) {
  loop->PostWork(
      pp::CompletionCallback([deliver = std::forward<Deliver>(deliver)](int32_t) { deliver(); }),
      0);
}

}  // namespace posix
