/*
 * Implements SimEmbedding: a host embedding builds its platform-main loop at once and hands out
 * worker loops, sockets and resolvers while not removed and while the host's fault plan allows;
 * the anchor (null host) builds none. Loops and sockets are remembered weakly, so Shutdown can
 * quit or close those still alive without keeping them alive. Posts and clock reads follow the
 * running SimLoop when it belongs to this LAN and has a host.
 */
#include "platform/sim/embedding.h"

#include <algorithm>

#include "platform/pp_errors.h"
#include "platform/sim/host.h"
#include "platform/sim/lan.h"
#include "platform/sim/loop.h"
#include "platform/sim/resolver.h"
#include "platform/sim/socket.h"

namespace sim {
namespace {
// Forgets the entries whose objects are gone once the list has doubled, so
// that a long run that keeps making sockets keeps a short list.
template <typename T>
void RememberWeakly(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& item) {
  // Prunes only when a list of at least 16 is full; if nothing had expired, push_back then grows
  // the capacity, so the next prune waits for the larger size.
  if (list.size() >= 16 && list.size() == list.capacity()) {
    list.erase(std::remove_if(list.begin(), list.end(), [](auto& weak) { return weak.expired(); }),
               list.end());
  }
  list.push_back(item);
}
}  // namespace

SimEmbedding::SimEmbedding(Lan& lan, Host* host, std::string label,
                           std::vector<std::string> worker_names)
    : lan_(lan), host_(host), label_(std::move(label)), worker_names_(std::move(worker_names)) {
  if (host_) {
    main_loop_ = std::make_shared<SimLoop>(lan_, host_, label_ + " platform-main", true);
  }
}

SimEmbedding::~SimEmbedding() = default;

void SimEmbedding::PostMessage(const pp::Var& message) {
  SimLoop* loop = SimLoop::Current();
  // A loop from another LAN in the same process, or one without a host, does not count as the
  // current device.
  if (loop && &loop->lan() == &lan_ && loop->host()) {
    loop->host()->page().Record(message, loop->label());
    return;
  }
  Page& page = host_ ? host_->page() : lan_.unrouted_page();
  page.Record(message, "(no loop)");
}

std::unique_ptr<pp::WorkerThreadBackend> SimEmbedding::CreateWorkerThread() {
  if (!host_) return nullptr;
  ++workers_made_;
  std::string name = label_ + " ";
  // workers_made_ is already incremented: with two names given, the third worker is "<label>
  // worker3".
  if (workers_made_ <= worker_names_.size()) {
    name += worker_names_[workers_made_ - 1];
  } else {
    name += "worker" + std::to_string(workers_made_);
  }
  std::shared_ptr<SimLoop> loop;
  // When removed or refused, the thread is still returned but with a null loop, and the name
  // counter has still advanced.
  if (!removed_ && host_->faults().create_message_loop.Check(name) == PP_OK) {
    loop = std::make_shared<SimLoop>(lan_, host_, std::move(name), false);
    RememberWeakly(loops_, loop);
  }
  return std::make_unique<SimWorkerThread>(std::move(loop), host_);
}

std::shared_ptr<pp::UDPSocketBackend> SimEmbedding::CreateUDPSocket() {
  if (!host_ || removed_ || host_->faults().create_socket.Check() != PP_OK) return nullptr;
  auto socket = std::make_shared<SimSocket>(lan_, *host_);
  RememberWeakly(sockets_, socket);
  return socket;
}

std::shared_ptr<pp::HostResolverBackend> SimEmbedding::CreateHostResolver() {
  if (!host_ || removed_ || host_->faults().create_resolver.Check() != PP_OK) return nullptr;
  return std::make_shared<SimResolver>(lan_, *host_);
}

int64_t SimEmbedding::WallClockMicros() {
  if (host_) return host_->WallClockMicros();
  SimLoop* loop = SimLoop::Current();
  if (loop && &loop->lan() == &lan_ && loop->host()) return loop->host()->WallClockMicros();
  // The anchor outside any loop gets the epoch plus virtual time, with no offset, drift or steps.
  return lan_.options().wall_clock_epoch_us + lan_.now_us();
}

int64_t SimEmbedding::MonotonicClockMicros() {
  if (host_) return host_->MonotonicClockMicros();
  SimLoop* loop = SimLoop::Current();
  if (loop && &loop->lan() == &lan_ && loop->host()) return loop->host()->MonotonicClockMicros();
  return lan_.now_us();
}

void SimEmbedding::RunOnMainLoop(std::function<void()> work, int64_t delay_us) {
  // The anchor has no main loop, so its work is dropped.
  if (main_loop_) main_loop_->Queue(delay_us, std::move(work));
}

void SimEmbedding::Shutdown() {
  // Set first, so any creation made after this point gets a null resource or a thread without a
  // loop.
  removed_ = true;
  if (main_loop_) main_loop_->PostQuit();
  for (auto& weak : loops_) {
    if (auto loop = weak.lock()) loop->PostQuit();
  }
  for (auto& weak : sockets_) {
    if (auto socket = weak.lock()) socket->Close();
  }
  // Only the weak entries go; the objects live on while their owners hold them.
  loops_.clear();
  sockets_.clear();
}

}  // namespace sim
