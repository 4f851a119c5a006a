#include "pacewire/nacl_instance.h"

#include <cstdio>

#include "common/logger.h"
#include "pacewire/play_time_clock.h"
#include "platform/clock_pair.h"

namespace pacewire {

NaClInstance::NaClInstance(PP_Instance instance)
    : InstanceSkeleton(instance, CounterOnChange::kKeepCounting),
      monitoringSender(this),
      monitoringCallbackFactory(this) {}

bool NaClInstance::Init(uint32_t argc, const char* argn[], const char* argv[]) {
  tellsPlayTimeClock = PlayTimeClockRequested(argc, argn, argv);
  return InstanceSkeleton::Init(argc, argn, argv);
}

NaClInstance::~NaClInstance() {
  Shutdown("NaClInstance is dead.");
  monitoringCallbackFactory.CancelAll();
}

void NaClInstance::CloseSockets() {
  syncSender.Close();
  receiver.Close();
  monitoringSender.Close();
}

// ---- page messages ---------------------------------------------------------

void NaClInstance::OnPageMessage(const pp::Var& message) {
  playTimerLogic.LoadMessage(message, GetMonotonicTick(), GetCurentTick());
  SendMessageToPlayerAfterLoadMessage();
  CastMonitoringPacketAfterLoadMessage();
}

void NaClInstance::SendMessageToPlayerAfterLoadMessage() {
  PostMessageIfNotEmpty(playTimerLogic.GetMessageToPlayerAfterLoadMessage());
}

void NaClInstance::SendMessageToPlayerIfNecessary(int64_t tickMicros) {
  PostPlayTimeIfNotEmpty(playTimerLogic.GetMessageToPlayer(receiver.IsListening()), tickMicros);
}

void NaClInstance::SendMessageToPlayerAfterLoadPacket(int64_t arrivedMicros) {
  PostPlayTimeIfNotEmpty(playTimerLogic.GetMessageToPlayerAfterLoadPacket(arrivedMicros / 1000),
                         arrivedMicros);
}

void NaClInstance::PostPlayTimeIfNotEmpty(pp::VarDictionary message, int64_t heldAtMicros) {
  if (tellsPlayTimeClock && message.HasKey("SET_PLAYTIME")) {
    // The logic reads its clock in whole milliseconds: the position it tells
    // held at the start of the millisecond it read, up to a millisecond before
    // `heldAtMicros`. Dated by that start, every device's page displays its
    // module's own clock exactly.
    const int64_t heldAtWholeMs = heldAtMicros / 1000 * 1000;
    // Dated on the wall clock, which the page shares, by the two clocks'
    // difference now: a step of the wall clock since then does not show.
    const int64_t wallAhead =
        pp::WallAheadOfMonotonicMicros([this] { return pp::WallClockMicros(this); },
                                       [this] { return pp::MonotonicClockMicros(this); });
    message.Set(kPlayTimeClockKey, pp::Var(PlayTimeClockText(heldAtWholeMs + wallAhead)));
  }
  PostMessageIfNotEmpty(message);
}

// ---- tick ------------------------------------------------------------------

void NaClInstance::OnTickAfterUpkeep() {
  // One reading for the play clock and the message that tells it.
  const int64_t tickMicros = pp::MonotonicClockMicros(this);
  CastSyncPacketIfNecessary(tickMicros / 1000);
  CastMonitoringPacketIfNecessary();
  SendMessageToPlayerIfNecessary(tickMicros);
}

void NaClInstance::SendPacket(UDPSender& sender, const Packet* packet) {
  if (packet && sender.IsReady()) {
    sender.SendTo(reinterpret_cast<const char*>(packet), packet->getSize());
  }
}

// The logic is asked for each packet whether or not it can be sent: handing
// it out has effects of its own there.
void NaClInstance::CastSyncPacketIfNecessary(int64_t now) {
  const Packet* packet = playTimerLogic.GetSyncPacket(now);
  SendPacket(syncSender, packet);
}

void NaClInstance::CastMonitoringPacketIfNecessary() {
  const Packet* packet = playTimerLogic.GetMonitoringPacket(GetCurentTick());
  SendPacket(monitoringSender, packet);
}

void NaClInstance::CastMonitoringPacketAfterLoadMessage() {
  const Packet* packet = playTimerLogic.GetMonitoringPacketAfterLoadMessage(GetCurentTick());
  SendPacket(monitoringSender, packet);
}

// ---- datagrams -------------------------------------------------------------

void NaClInstance::OnDatagram(const char* data, int32_t /*size*/, int64_t arrivedMicros) {
  // The datagram's arrival, not this moment: the receive path may have been
  // held up on its way here.
  playTimerLogic.LoadPacket(data, arrivedMicros / 1000);
  SendMessageToPlayerAfterLoadPacket(arrivedMicros);
  PrepareMonitoringPacketCasterIfNecessary();
}

void NaClInstance::PrepareMonitoringPacketCasterIfNecessary() {
  const std::string destination = playTimerLogic.GetMonitoringCastIpPort();
  if (destination == appliedMonitoringCastIpPort) return;
  if (monitoringSender.IsBound()) {
    monitoringRetryCount = 0;
    monitoringSender.Close();
    return;
  }
  ++monitoringRetryCount;
  if (monitoringRetryCount > kMonitoringRetryDatagrams) {
    appliedMonitoringCastIpPort = destination;
    if (destination != kNoMonitoringDestination) {
      // The destination passes through a 256-byte buffer: at most 255 characters.
      char buffer[256];
      std::snprintf(buffer, sizeof buffer, "%s", destination.c_str());
      monitoringSender.Create(
          buffer, monitoringCallbackFactory.NewCallback(&NaClInstance::DebugSenderCreateCallback));
    }
  }
}

void NaClInstance::DebugSenderCreateCallback(int32_t result) {
  std::lock_guard<std::recursive_mutex> hold(instance_lock());
  if (result != PP_OK) Logger::Error("Could not create udp socket(debugger).");
}

}  // namespace pacewire
