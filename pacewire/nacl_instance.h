// One embed of the play-time module: hands page messages and datagrams to the
// play-time logic, sends its sync and monitoring packets, and posts what the
// logic has to say to the page.
#pragma once

#include <cstdint>
#include <string>

#include "common/instance_skeleton.h"
#include "pacewire/play_timer_logic.h"

namespace pacewire {

class NaClInstance : public InstanceSkeleton {
 public:
  explicit NaClInstance(PP_Instance instance);
  ~NaClInstance() override;
  // The attribute playtime-clock="on" adds the time each told position held
  // to the play-time messages (play_time_clock.h).
  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override;

 protected:
  void OnPageMessage(const pp::Var& message) override;
  void OnTickAfterUpkeep() override;
  void OnDatagram(const char* data, int32_t size, int64_t arrival_monotonic_us) override;
  std::string ListenPort() override { return playTimerLogic.GetSyncListenPort(); }
  std::string CastIpPort() override { return playTimerLogic.GetSyncCastIpPort(); }
  void CloseSockets() override;

 private:
  // A monitoring destination that stands for none: recorded, but no sender is made.
  static constexpr char kNoMonitoringDestination[] = ":";
  // A new monitoring destination is applied on the 30th datagram handled.
  static constexpr int32_t kMonitoringRetryDatagrams = 29;

  void SendMessageToPlayerAfterLoadMessage();
  // `tickMicros`: the monotonic time of this tick's play clock.
  void SendMessageToPlayerIfNecessary(int64_t tickMicros);
  // `arrivedMicros`: the datagram's arrival on the monotonic clock.
  void SendMessageToPlayerAfterLoadPacket(int64_t arrivedMicros);
  // Posts `message` unless it is empty; a play-time message gets the wall
  // time at which its position held, `heldAtMicros` on the monotonic clock,
  // when the embed asked for it.
  void PostPlayTimeIfNotEmpty(pp::VarDictionary message, int64_t heldAtMicros);

  void CastSyncPacketIfNecessary(int64_t now);
  void CastMonitoringPacketIfNecessary();
  void CastMonitoringPacketAfterLoadMessage();
  void PrepareMonitoringPacketCasterIfNecessary();
  void DebugSenderCreateCallback(int32_t result);
  // Sends `packet`, if there is one, through `sender` when it is ready.
  static void SendPacket(UDPSender& sender, const Packet* packet);

  PlayTimerLogic playTimerLogic;
  bool tellsPlayTimeClock = false;
  UDPSender& syncSender = sender;
  UDPSender monitoringSender;
  int32_t monitoringRetryCount = 0;
  std::string appliedMonitoringCastIpPort;
  pp::CompletionCallbackFactory<NaClInstance> monitoringCallbackFactory;
};

class NaClModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override { return new NaClInstance(instance); }
};

}  // namespace pacewire
