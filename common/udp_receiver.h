// Listens on one UDP port of every local address and hands each datagram to
// its owner, one at a time, in a buffer of its own.
//
// The owner calls Create once (the first receive starts by itself once the
// bind has succeeded), then Receive after it has dealt with each datagram.
// The owner's callback gets a result (the byte count, 1 to kMaxDatagramBytes;
// 0 for an empty datagram; or a negative platform code) and a Delivery: the
// buffer and the generation of the socket the result belongs to. The buffer
// address is written only for a count of 1 or more. The buffer has one byte more than a
// datagram can fill, always zero, so every datagram reads safely as a
// zero-terminated text.
//
// Threads. Every call and completion may come from a different thread: the
// receiver guards its own state, and never holds its lock while it runs the
// owner's callback, so the owner may call back into it from there.
//
// Identity of sockets. Each socket that Create makes is a new generation.
//  - A bind completion of a socket that has been closed or replaced since
//    changes nothing and logs nothing.
//  - A receive that completes for a socket that has been replaced since is
//    dropped: it never reaches an owner's callback.
//  - A receive of a socket that was closed and not replaced still reaches the
//    owner's callback, with the error the platform reports for it (a pending
//    receive ends with PP_ERROR_ABORTED when its socket is closed).
//  - The receiver checks the generation before it runs the owner's callback,
//    without the owner's lock. Between that check and the owner taking its
//    lock, another thread of the owner may close and create the receiver
//    again. So an owner whose threads share the receiver asks, under its own
//    lock and first thing in its callback, whether the delivery's socket is
//    still the current one:
//
//      void Owner::OnDatagram(int32_t result, const UDPReceiver::Delivery& delivery) {
//        std::lock_guard<std::mutex> hold(lock_);
//        if (!receiver_.IsCurrent(delivery.generation)) return;  // an older socket's
//        ...
//
// One receive at a time: Receive does nothing while a bind or a receive is
// still pending on the current socket. A Receive made while the current
// socket's latest datagram is still being handed to the owner on another
// thread is held back, and goes ahead (from that thread) as soon as that
// delivery has returned: going ahead at once would clear the buffer under its
// reader, and dropping it would end the owner's receive loop for good (the
// owner's next request may overtake the end of the delivery that queued it).
// A Receive made from inside the owner's callback, on the delivering thread,
// goes ahead at once: an owner reads its datagram before it asks for the next.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/datagram_size.h"
#include "platform/pp.h"

class UDPReceiver {
 public:
  // What the owner's callback is handed besides the result.
  struct Delivery {
    char* data = nullptr;     // the buffer; written only for a result of 1 or more
    uint64_t generation = 0;  // the socket the result belongs to
    // When the datagram reached the host, in microseconds on the platform's
    // monotonic clock (pp::MonotonicClockMicros), as the platform stamped it
    // on arrival; written only for a result of 1 or more.
    int64_t arrival_monotonic_us = 0;
  };
  using Callback = pp::CompletionCallbackWithOutput<Delivery>;

  explicit UDPReceiver(pp::Instance* instance);
  // Releases the socket without Close and without a log line; completions
  // that fire afterwards do nothing.
  ~UDPReceiver();
  UDPReceiver(const UDPReceiver&) = delete;
  UDPReceiver& operator=(const UDPReceiver&) = delete;

  // Makes a socket and binds it to `port` (decimal text, read as atoi reads
  // it, modulo 65536) on every local address; once bound, the first receive
  // reports to `callback`. Returns 1 when the receiver already had a socket
  // (nothing else happens), otherwise the immediate result of the bind.
  int Create(const std::string& port, Callback callback);
  // Starts the next receive, which reports to `callback`; clears the buffer.
  // Without a socket the platform reports the failure through `callback`.
  void Receive(Callback callback);
  // True while the receiver holds a socket, bound or not, bind failed or not.
  bool IsBound();
  // True when the socket it holds failed to bind: it will never receive, and
  // the owner's upkeep makes it again.
  bool BindFailed();
  // True while the receiver holds a socket whose bind has succeeded: it hears
  // what arrives on its port.
  bool IsListening();
  // Closes and drops the socket.
  void Close();

  // True when `generation` (a delivery's) is the socket the receiver holds
  // now, or its latest one when it has been closed and not made again; false
  // once a newer socket has been made (see above).
  bool IsCurrent(uint64_t generation);

 private:
  enum class Pending { kNothing, kBind, kReceive };

  void OnBindCompletion(int32_t result, uint64_t generation);
  void OnReceiveFromCompletion(int32_t result, const pp::NetAddress& source, uint64_t generation);
  // Issues one receive on `socket_` for the current generation. Lock held.
  void StartReceiveLocked();
  // A delivery of the current socket is running on a thread other than this one. Lock held.
  bool DeliveryRunningElsewhereLocked() const;

  pp::InstanceHandle instance_handle_;
  pp::CompletionCallbackFactory<UDPReceiver> callback_factory_;
  std::mutex mutex_;
  Callback receive_callback_;
  pp::UDPSocket socket_;
  char receive_buffer_[kMaxDatagramBytes + 1];
  int64_t receive_arrival_us_ = 0;  // the platform writes here with the bytes
  // The socket made by the latest Create.
  uint64_t generation_ = 0;
  Pending pending_ = Pending::kNothing;
  bool bind_failed_ = false;  // the current socket's bind failed
  // A Receive held back until another thread's delivery has returned.
  bool receive_held_back_ = false;
  Callback held_back_callback_;
  // The generation of each delivery running now, by the thread running it:
  // what tells a Receive from another thread to wait.
  std::vector<std::pair<std::thread::id, uint64_t>> deliveries_;
};
