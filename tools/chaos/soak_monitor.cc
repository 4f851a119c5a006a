/*
 * Runs the soak's monitoring tool as a host of its own on the simulated LAN. The constructor binds
 * a socket once the LAN runs, and OnBound then starts a receive chain that re-arms itself after
 * each datagram. Watch starts a second chain in which each request schedules the next one
 * every_us_ later. Datagrams of exactly the monitoring packet's size go to the owner's callback,
 * and every other datagram is only counted. Every callback comes from factory_, so cancelling it
 * in the destructor ends both chains.
 */
#include "tools/chaos/soak_monitor.h"

#include <cstring>

namespace chaos {

SoakMonitor::SoakMonitor(sim::Lan& lan, const std::string& address, uint16_t port,
                         OnPacket on_packet)
    : address_(address),
      port_(port),
      on_packet_(std::move(on_packet)),
      embedding_(lan.AddHost(address).AddEmbedding()),
      factory_(this) {
  // The socket is made and bound only when the embedding's main loop runs, so bound() stays false
  // until the LAN has run.
  embedding_.RunOnMainLoop([this] {
    socket_ = pp::UDPSocket(embedding_.handle());
    socket_.Bind(pp::NetAddress::FromHostOrder(sim::kAnyAddress, port_),
                 factory_.NewCallback(&SoakMonitor::OnBound));
  });
}

SoakMonitor::~SoakMonitor() {
  factory_.CancelAll();
  embedding_.host()->RemoveEmbedding();
}

void SoakMonitor::Watch(const std::string& device, uint16_t sync_port, int64_t every_us) {
  device_ = device;
  sync_port_ = sync_port;
  every_us_ = every_us;
  embedding_.RunOnMainLoop([this] { SendRequest(); });
}

void SoakMonitor::OnBound(int32_t result) {
  bound_ = result == PP_OK;
  // After a failed bind no receive is armed, so the tool receives nothing.
  if (bound_) ReceiveNext();
}

void SoakMonitor::ReceiveNext() {
  socket_.RecvFrom(buffer_, sizeof buffer_,
                   factory_.NewCallbackWithOutput(&SoakMonitor::OnReceived));
}

void SoakMonitor::OnReceived(int32_t result, const pp::NetAddress&) {
  // A negative result returns without re-arming, which ends the receive chain.
  if (result < 0) return;  // closed
  // Any datagram shorter or longer than the packet struct goes to other_datagrams_ instead.
  if (static_cast<size_t>(result) == sizeof(pacewire::PacketMonitoring)) {
    pacewire::PacketMonitoring packet;
    // The bytes are copied into a properly typed local instead of reading the char buffer through
    // a struct pointer.
    std::memcpy(static_cast<void*>(&packet), buffer_, sizeof packet);
    on_packet_(packet);
  } else {
    ++other_datagrams_;  // notify packets
  }
  // The next receive is armed only after this one is handled, so at most one is outstanding.
  ReceiveNext();
}

void SoakMonitor::SendRequest() {
  const std::string bytes =
      pacewire::BytesOf(pacewire::MakeSetMonitoringRequest(address_, port_, true));
  socket_.SendTo(bytes.data(), static_cast<int32_t>(bytes.size()),
                 pp::NetAddress::FromHostOrder(*sim::ParseIpv4(device_), sync_port_),
                 factory_.NewCallback(&SoakMonitor::OnSent));
  ++requests_sent_;
  // The next request is scheduled whatever becomes of this send; device_ must parse as IPv4
  // because the parse result is dereferenced unchecked.
  embedding_.RunOnMainLoop([this] { SendRequest(); }, every_us_);
}

void SoakMonitor::OnSent(int32_t) {}

}  // namespace chaos
