/*
 * Runs the network io_context on its own thread until destruction, and turns the calling thread's
 * current loop into a shared pointer.
 */
#include "platform/posix/network.h"

#include "platform/completion_callback.h"

namespace posix {

Network::Network() : keep_running_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Network::~Network() {
  io_.stop();
  thread_.join();
}

std::shared_ptr<pp::LoopBackend> CurrentLoop() {
  pp::LoopBackend* loop = pp::internal::CurrentLoop();
  return loop ? loop->weak_from_this().lock() : nullptr;
}

}  // namespace posix
