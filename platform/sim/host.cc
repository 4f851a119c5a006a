/*
 * Models one simulated machine: clock readings come from the LAN's virtual time, the instance
 * lifecycle goes through at most one live embedding, and the port table maps UDP ports to sockets.
 * StopInstance queues the stop hook on the live main loop and retires the embedding in that same
 * action, and RestartAt chains a StartInstance onto it through the scheduler. Retired embeddings
 * stay owned in retired_, so the raw pointers and references captured by queued lambdas stay valid
 * for the host's life.
 */
#include "platform/sim/host.h"

#include "platform/pp_errors.h"
#include "platform/sim/address.h"
#include "platform/sim/embedding.h"
#include "platform/sim/lan.h"
#include "platform/sim/loop.h"

namespace sim {
namespace {
constexpr uint16_t kFirstEphemeralPort = 49152;
}  // namespace

Host::Host(Lan& lan, uint32_t address, HostOptions options)
    : lan_(lan),
      address_(address),
      options_(std::move(options)),
      clock_(lan.options().wall_clock_epoch_us, options_.clock_offset_us, options_.clock_drift_ppm),
      page_(lan, this) {}

Host::~Host() {
  // Sockets and threads that outlive the LAN must find nothing of it to touch
  // when they are destroyed: closed sockets hold no port.
  if (live_) live_->Shutdown();
}

int64_t Host::WallClockMicros() const {
  return clock_.WallAt(lan_.now_us());
}

int64_t Host::MonotonicClockMicros() const {
  return clock_.MonotonicAt(lan_.now_us());
}

void Host::StepClockAt(int64_t virtual_us, int64_t delta_us) {
  // The step goes to the clock right away with its time; only the trace line waits for the
  // scheduler to reach virtual_us.
  clock_.StepAt(virtual_us, delta_us);
  lan_.scheduler().At(virtual_us, [this, delta_us] {
    lan_.trace().Text(lan_.now_us(), TraceKind::kClockStep,
                      address_text() + " " + std::to_string(delta_us) + " us");
  });
}

SimEmbedding& Host::AddEmbedding() {
  if (live_) RemoveEmbedding();
  ++embeddings_made_;
  std::string label = address_text();
  if (embeddings_made_ > 1) {
    label.push_back('/');
    label.append(std::to_string(embeddings_made_));
  }
  live_ = std::make_unique<SimEmbedding>(lan_, this, std::move(label), options_.worker_names);
  return *live_;
}

void Host::RemoveEmbedding() {
  if (!live_) return;
  live_->Shutdown();
  retired_.push_back(std::move(live_));
}

void Host::StartInstance() {
  SimEmbedding& embedding = AddEmbedding();
  lan_.trace().Text(lan_.now_us(), TraceKind::kLifecycle, "start " + embedding.label());
  embedding.main_loop()->Queue(0, [this, &embedding] {
    if (hooks_.start) hooks_.start(embedding);
  });
}

void Host::StopInstance(std::function<void()> then) {
  SimEmbedding* embedding = live_.get();
  // With no live instance the continuation runs at once, so RestartAt still starts a fresh
  // instance.
  if (!embedding) {
    if (then) then();
    return;
  }
  if (hooks_.stopping) hooks_.stopping();
  // The stop hook runs as the platform main thread's work; removal follows in
  // the same step so that nothing of the old instance runs in between.
  embedding->main_loop()->Queue(0, [this, embedding, then = std::move(then)] {
    lan_.trace().Text(lan_.now_us(), TraceKind::kLifecycle, "stop " + embedding->label());
    if (hooks_.stop) hooks_.stop(*embedding);
    // Only the embedding this stop was queued for is removed, and another that has taken its place
    // is left alone. If the old main loop quits before this action runs, the action is dropped
    // together with its continuation.
    if (live_.get() == embedding) RemoveEmbedding();
    if (then) then();
  });
}

void Host::StopInstanceAt(int64_t virtual_us) {
  lan_.scheduler().At(virtual_us, [this] { StopInstance(nullptr); });
}

void Host::RestartAt(int64_t virtual_us, int64_t downtime_us) {
  lan_.scheduler().At(virtual_us, [this, downtime_us] {
    StopInstance([this, downtime_us] {
      // A zero or negative downtime starts the new instance inside the same action as the stop.
      if (downtime_us <= 0) {
        StartInstance();
      } else {
        lan_.scheduler().After(downtime_us, [this] { StartInstance(); });
      }
    });
  });
}

int32_t Host::BindPort(SimSocket* socket, uint32_t address, uint16_t port, uint16_t* bound_port) {
  if (address != kAnyAddress && address != address_) return PP_ERROR_ADDRESS_INVALID;
  if (port == 0) {
    constexpr int kEphemeralCount = 65536 - kFirstEphemeralPort;
    // Each of the 16384 ports from 49152 to 65535 is tried at most once, starting where the last
    // search stopped, and the cursor wraps from 65535 to 49152. With 49152 and 49153 taken and the
    // cursor at 49152, this binds 49154 and leaves the cursor at 49155.
    for (int tried = 0; tried < kEphemeralCount; ++tried) {
      const uint16_t candidate = next_ephemeral_port_;
      next_ephemeral_port_ =
          candidate == 65535 ? kFirstEphemeralPort : static_cast<uint16_t>(candidate + 1);
      if (!ports_.count(candidate)) {
        port = candidate;
        break;
      }
    }
    if (port == 0) return PP_ERROR_ADDRESS_IN_USE;
  } else if (ports_.count(port)) {
    return PP_ERROR_ADDRESS_IN_USE;
  }
  ports_[port] = socket;
  *bound_port = port;
  return PP_OK;
}

void Host::ReleasePort(uint16_t port, const SimSocket* socket) {
  auto it = ports_.find(port);
  // Only the socket that holds the port frees it, so a late release from a former holder leaves a
  // new binding in place.
  if (it != ports_.end() && it->second == socket) ports_.erase(it);
}

SimSocket* Host::SocketOnPort(uint16_t port) const {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second;
}

}  // namespace sim
