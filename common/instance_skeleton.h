// The skeleton both module instances are built on: the two worker threads, the
// 100 ms tick loop on mainThread, the receive loop, the upkeep of the receiver
// and of the broadcast sender, the reply rule and the clock.
//
// Threads. Three threads enter an instance: the platform's main thread (Init,
// page messages, destruction), mainThread (ticks, and the first datagram after
// each set-up of the receiver) and receivingThread (every later datagram). Every
// entry point takes the instance lock for its whole handler, so the logic and
// the sockets are never used by two threads at once. The lock is recursive
// because a refused PostWork runs its completion at once, inside the handler.
//
// Senders. A sender is used only once it is ready (UDPSender::IsReady: its
// set-up has finished): until then it has no usable socket, and a send on it
// would fail and make the sender drop the socket it is still setting up. At a
// re-check, a sender that is not ready (one of its set-up steps failed) is made
// again like a missing one; so is a receiver whose bind failed.
//
// Destruction. The derived instance calls Shutdown first: it logs the death
// line under the instance lock (a tick or datagram still being handled on a
// worker thread finishes first, and the tick and receive handlers that come
// later return at once, so none of them runs after that line), makes both
// worker loops quit and joins them, closes the sockets, and cancels every
// completion, so nothing that fires later reaches the instance.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/socket_upkeep.h"
#include "common/udp_receiver.h"
#include "common/udp_sender.h"
#include "platform/pp.h"

class InstanceSkeleton : public pp::Instance {
 public:
  static constexpr int64_t kTickDelayMs = 100;

  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override;
  void HandleMessage(const pp::Var& message) final;

  // Wall-clock milliseconds since 1970-01-01 00:00 UTC, read anew on every call.
  int64_t GetCurentTick() const;
  // Milliseconds on the platform's monotonic clock, read anew on every call:
  // for elapsed time, which setting the system time must not move.
  int64_t GetMonotonicTick() const;

 protected:
  InstanceSkeleton(PP_Instance instance, CounterOnChange listener_counter_on_change);
  ~InstanceSkeleton() override;

  // What the module does with a page message, a tick and a datagram (with the
  // time it arrived, on the monotonic clock). Each runs with the instance lock
  // held.
  virtual void OnPageMessage(const pp::Var& message) = 0;
  virtual void OnTickAfterUpkeep() {}
  virtual void OnDatagram(const char* data, int32_t size, int64_t arrival_monotonic_us) = 0;
  virtual std::string ListenPort() = 0;
  virtual std::string CastIpPort() = 0;
  // Closes the module's sockets in its own order, at destruction.
  virtual void CloseSockets() = 0;

  void Shutdown(const char* death_line);

  // Posts `message` when it has at least one entry: an empty one means "nothing to say".
  void PostMessageIfNotEmpty(const pp::VarDictionary& message);

  std::recursive_mutex& instance_lock() { return lock_; }

 private:
  void PostMessageToNaCl(const std::string& key, const std::string& value);
  void PostMessageToNaCl(const pp::VarDictionary& message);

  // The tick loop.
  void RunMainThread();
  void RunMainThreadCallback(int32_t result);
  void PrepareListener();
  void PrepareSyncPacketCaster();
  void SenderCreateCallback(int32_t result);

  // The receive loop.
  void ListenPacketCallback(int32_t result, const UDPReceiver::Delivery& delivery);
  bool IsValidStatusForListening(int32_t result);
  void RunListenPacket();
  void ListenPacket(int32_t result);

  // The members are made in this order and destroyed in the reverse one,
  // whatever their access: the threads come first and go last.
  pp::SimpleThread receivingThread;
  pp::SimpleThread mainThread;

 protected:
  UDPReceiver receiver;
  UDPSender sender;  // the sync sender of Pacewire, the event sender of Cuebell

 private:
  SocketUpkeep listenerUpkeep;
  SocketUpkeep casterUpkeep;
  pp::CompletionCallbackFactory<InstanceSkeleton> callbackFactory;
  std::recursive_mutex lock_;
  bool shut_down_ = false;  // under lock_: the death line has been logged
};
