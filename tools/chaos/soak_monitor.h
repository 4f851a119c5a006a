// The soak's monitoring tool on the simulated LAN: a host of its own with one
// bare platform socket. It asks one device to send it monitoring packets, asks
// again every resend period (as pacewire-monitor does), and hands every
// monitoring packet it receives to its owner; it keeps nothing itself, so it
// can watch for as long as a run lasts.
//
// Make it after the devices' GroupRun and destroy it first: its destructor
// removes its embedding, which closes its socket and drops every completion
// still queued for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pacewire/packets.h"
#include "platform/pp.h"
#include "platform/sim/sim.h"

namespace chaos {

class SoakMonitor {
 public:
  using OnPacket = std::function<void(const pacewire::PacketMonitoring& packet)>;

  // Binds `address`:`port` at once; bound() tells whether that worked once the
  // LAN has run.
  SoakMonitor(sim::Lan& lan, const std::string& address, uint16_t port, OnPacket on_packet);
  ~SoakMonitor();
  SoakMonitor(const SoakMonitor&) = delete;
  SoakMonitor& operator=(const SoakMonitor&) = delete;

  // Asks `device` (on the sync port) for monitoring packets now and every
  // `every_us` after, until the tool goes.
  void Watch(const std::string& device, uint16_t sync_port, int64_t every_us);

  bool bound() const { return bound_; }
  uint64_t requests_sent() const { return requests_sent_; }
  uint64_t other_datagrams() const { return other_datagrams_; }

 private:
  void OnBound(int32_t result);
  void ReceiveNext();
  void OnReceived(int32_t result, const pp::NetAddress& from);
  void SendRequest();
  void OnSent(int32_t result);

  std::string address_;
  uint16_t port_;
  OnPacket on_packet_;
  sim::SimEmbedding& embedding_;
  pp::CompletionCallbackFactory<SoakMonitor> factory_;
  pp::UDPSocket socket_;
  char buffer_[2048] = {};
  bool bound_ = false;
  std::string device_;
  uint16_t sync_port_ = 0;
  int64_t every_us_ = 0;
  uint64_t requests_sent_ = 0;
  uint64_t other_datagrams_ = 0;
};

}  // namespace chaos
