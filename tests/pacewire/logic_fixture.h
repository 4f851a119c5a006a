// A PlayTimerLogic whose log lines go to a recording page, with helpers that
// build page messages, received datagrams and readable views of what the logic
// hands out.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/datagram_size.h"
#include "lab/byte_writer.h"
#include "pacewire/packets.h"
#include "pacewire/play_timer_logic.h"
#include "page_fixture.h"
#include "platform/var.h"

namespace pacewire::testing {

inline pp::VarDictionary PageMessage(const std::string& key, const std::string& value) {
  pp::VarDictionary message;
  message.Set("key", pp::Var(key));
  message.Set("value", pp::Var(value));
  return message;
}

// Every entry of a message to the page, as text.
inline std::map<std::string, std::string> Entries(const pp::VarDictionary& message) {
  std::map<std::string, std::string> entries;
  const pp::VarArray keys = message.GetKeys();
  for (uint32_t i = 0; i < keys.GetLength(); ++i) {
    const std::string key = keys.Get(i).AsString();
    entries[key] = message.Get(key).AsString();
  }
  return entries;
}

inline std::map<std::string, std::string> PlayTime(int64_t playTime, int64_t elapsed) {
  return {{"SET_PLAYTIME", std::to_string(playTime)},
          {"SET_ELAPSED_PAGES_PLAYTIME", std::to_string(elapsed)}};
}
inline const std::map<std::string, std::string> kDeviceIpRequest = {{"REQUEST_DEVICE_IP", ""}};
inline const std::map<std::string, std::string> kNothing = {};

// The bytes a host would send for a record the logic handed out.
inline std::string WireBytes(const Packet* packet) {
  return std::string(reinterpret_cast<const char*>(packet), static_cast<size_t>(packet->getSize()));
}

// A receive buffer as the host's receiver leaves it: zero-filled, the datagram
// at its start, one always-zero byte past the kMaxDatagramBytes.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(std::string_view datagram) {
    std::memcpy(bytes_.data(), datagram.data(),
                std::min(datagram.size(), static_cast<size_t>(kMaxDatagramBytes)));
  }
  const char* data() const { return bytes_.data(); }

 private:
  std::array<char, kMaxDatagramBytes + 1> bytes_{};
};

// The datagrams of other devices and tools below are written field by field
// at their wire offsets, not through the records, so that a slip in the
// records' layout shows up in what the logic reads.

struct SyncFields {
  int32_t syncId = 0;
  int64_t playTime = 0;
  int64_t elapsed = 0;
  int32_t ipLastNumber = 0;
  int32_t type = kPacketTypeSyncPlay;
};

// A sync datagram of another device.
inline ReceiveBuffer SyncDatagram(const SyncFields& f) {
  return ReceiveBuffer(lab::ByteWriter(48)
                           .Put<int32_t>(0, 48)
                           .Put<int32_t>(4, f.type)
                           .Put<int32_t>(8, f.syncId)
                           .Put<int64_t>(16, f.playTime)
                           .Put<int64_t>(24, f.elapsed)
                           .Put<int32_t>(32, f.ipLastNumber)
                           .bytes());
}

// A monitoring tool's request, as long as the part a device reads: as many
// bytes of `address` as fit its 32 (no NUL when it has 32 or more), and the
// switch byte `monitoringOn` as it is.
inline lab::ByteWriter SetMonitoringBytes(const std::string& address, int32_t port,
                                          uint8_t monitoringOn) {
  return lab::ByteWriter(45)
      .Put<int32_t>(0, 45)
      .Put<int32_t>(4, kPacketTypeSetMonitoringMode)
      .Put<int32_t>(8, port)
      .PutText(12, std::string_view(address).substr(0, 32))
      .Put<uint8_t>(44, monitoringOn);
}
inline ReceiveBuffer SetMonitoringDatagram(const std::string& address, int32_t port,
                                           uint8_t monitoringOn) {
  return ReceiveBuffer(SetMonitoringBytes(address, port, monitoringOn).bytes());
}

class LogicTest : public LoggedPageTest {
 protected:
  static constexpr int64_t kStart = 1'000'000;

  // `now` on the monotonic clock; the wall clock reads `wallAhead_` more.
  void Command(const std::string& key, const std::string& value, int64_t now = kStart) {
    logic_.LoadMessage(PageMessage(key, value), now, now + wallAhead_);
  }
  // Sync mode from `now`, with a usable address ending in `ipLastNumber`.
  void StartSync(int32_t syncId, int32_t ipLastNumber, int64_t now = kStart) {
    Command("START_CLOCK_WITH_SYNC_ID", std::to_string(syncId), now);
    Command("SET_DEVICEIP", "192.168.0." + std::to_string(ipLastNumber), now);
  }
  void Receive(const ReceiveBuffer& buffer, int64_t now) { logic_.LoadPacket(buffer.data(), now); }
  // The message the page receives on one tick, after the tick's packets;
  // `receiverListening`: the host's receiver hears the port on this tick.
  std::map<std::string, std::string> Tick(int64_t now, bool receiverListening = true) {
    logic_.GetSyncPacket(now);
    logic_.GetMonitoringPacket(now);
    return Entries(logic_.GetMessageToPlayer(receiverListening));
  }
  bool Contains(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

  PlayTimerLogic logic_;
  int64_t wallAhead_ = 0;
};

}  // namespace pacewire::testing
