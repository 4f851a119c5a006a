/*
 * Writes and reads the fixed-width text fields of the wire records, clears the two monitoring
 * records back to an unfilled state, and builds the sync and set-monitoring records ready for
 * sending. Every text goes in through WriteTextField, which zeroes each byte after the kept text,
 * so a reset or built record carries no leftover bytes; ReadTextField reads a field back up to its
 * first NUL or its end.
 */
#include "pacewire/packets.h"

#include <cstring>

namespace pacewire {

void WriteTextField(char* field, size_t width, std::string_view text) {
  if (width == 0) return;
  // One byte is always left for the terminator: width 16 and a 20-byte text keep 15 bytes, and
  // byte 15 is zero.
  size_t kept = text.size() < width - 1 ? text.size() : width - 1;
  if (kept > 0) {
    // A reader would stop at an embedded NUL, so nothing after it is kept.
    if (const void* nul = std::memchr(text.data(), '\0', kept)) {
      kept = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    }
    std::memcpy(field, text.data(), kept);
  }
  // An empty text zeroes the whole field.
  std::memset(field + kept, 0, width - kept);
}

std::string ReadTextField(const char* field, size_t width) {
  const void* nul = std::memchr(field, '\0', width);
  // A field with no NUL, such as a 32-byte address filled to the end, is read over its full width.
  const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
  return std::string(field, length);
}

void PacketMonitoring::reset() {
  header = Packet(kSize, kPacketTypeNotFilled);
  WriteTextField(deviceIP, std::string_view());
  packetClock = 0;
  isMaster = 0;
}

void PacketMonitoringToNotifyPlayStarted::reset() {
  header = Packet(kSize, kPacketTypeNotFilled);
  syncId = -1;
  WriteTextField(deviceIP, std::string_view());
  playStartedClock = 0;
  setTimeStamp(std::string_view());
}

void PacketMonitoringToNotifyPlayStarted::setTimeStamp(std::string_view text) {
  WriteTextField(timeStamp, text);
}

std::string PacketMonitoringToNotifyPlayStarted::getTimeStamp() const {
  return ReadTextField(timeStamp, kTimeStampWidth);
}

std::string PacketSetMonitoringMode::address() const {
  return ReadTextField(monitoringAddress, kAddressWidth);
}

PacketSyncPlay MakeSyncPlay(int32_t syncId, int64_t playTime, int64_t elapsedTimeFromMaster,
                            int32_t ipLastNumber, int32_t currentPageDuration,
                            int32_t frameScheduleDuration) {
  PacketSyncPlay record;
  record.header = Packet(PacketSyncPlay::kSize, kPacketTypeSyncPlay);
  record.syncId = syncId;
  record.playTime = playTime;
  record.elapsedTimeFromMaster = elapsedTimeFromMaster;
  record.ipLastNumber = ipLastNumber;
  record.currentPageDuration = currentPageDuration;
  record.frameScheduleDuration = frameScheduleDuration;
  return record;
}

PacketSetMonitoringMode MakeSetMonitoringRequest(std::string_view address, int32_t port, bool on) {
  PacketSetMonitoringMode request;
  // The announced size is the record's full 48 bytes.
  request.header = Packet(sizeof request, kPacketTypeSetMonitoringMode);
  request.monitoringPort = port;
  WriteTextField(request.monitoringAddress, address);
  request.monitoringOn = on ? 1 : 0;
  return request;
}

}  // namespace pacewire
