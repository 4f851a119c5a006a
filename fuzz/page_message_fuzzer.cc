// Arbitrary page messages (any value tree, var_codec.h) into the command table
// and into both modules' logics, each followed by what the hosts ask the
// logics after a page message and on the ticks that follow it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/nacl_message.h"
#include "common/utils.h"
#include "cuebell/event_logic.h"
#include "fuzz/byte_reader.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_page.h"
#include "fuzz/input_formats.h"
#include "fuzz/var_codec.h"
#include "pacewire/packets.h"
#include "pacewire/play_timer_logic.h"

namespace {

using fuzz::PageMessageHeader;
using pacewire::Packet;
using pacewire::PlayTimerLogic;

// The clock every run starts from. Each round moves it on by the timing byte's upper six bits
// times 16 ms, plus kTickMilliseconds for each tick.
constexpr int64_t kStartClock = 1'700'000'000'000;

// Copies the first getSize() bytes of a handed-out record, as a host sends it, so an announced
// size larger than the record becomes an out-of-bounds read. A null record is skipped.
void Send(const Packet* packet) {
  if (!packet) return;
  std::vector<uint8_t> wire(static_cast<size_t>(packet->getSize()));
  std::memcpy(wire.data(), packet, wire.size());
}

// The message must map to -1 or to a command number no higher than SET_ELAPSED_PAGES_PLAYTIME, and
// that number must equal ParseCommandEnum of its "key" text. New lines are counted as the growth
// of page.posted() across the two lookups. Every command except PLAYER_TIMESTAMP_INFO must add
// exactly one line.
void CheckCommandTable(const pp::Var& message, pp::testing::RecordingEmbedding& page) {
  const size_t before = page.posted().size();
  const int command = GetMessageType(pp::VarDictionary(message));
  FUZZ_CHECK(command >= -1 && command <= SET_ELAPSED_PAGES_PLAYTIME, "a known number or -1");
  const std::string key = GetMessageText(message, "key");
  FUZZ_CHECK(command == NaClMessage().ParseCommandEnum(key), "the number is the key's");
  const auto posted = page.posted();
  const size_t lines = posted.size() - before;
  FUZZ_CHECK(lines == (command == PLAYER_TIMESTAMP_INFO ? 0u : 1u), "one envelope line");
  if (lines == 1) {
    const std::string line = posted.back().AsString();
    FUZZ_CHECK(line.size() <= 255, "a formatted line is cut at 255 bytes");
    FUZZ_CHECK(line.rfind(kLogPrefix, 0) == 0, "the envelope line is at the Log level");
  }
}

// The queries a host makes after each page message, in this order. A notify record, when one is
// handed out, must have the notify record's own size.
void PacewireAfterMessage(PlayTimerLogic& logic, int64_t now) {
  logic.GetMessageToPlayerAfterLoadMessage();
  const Packet* notify = logic.GetMonitoringPacketAfterLoadMessage(now);
  if (notify) {
    FUZZ_CHECK(notify->getSize() == pacewire::PacketMonitoringToNotifyPlayStarted::kSize,
               "the notify record is 72 bytes");
  }
  Send(notify);
  int port = 0;
  std::string host;
  ParseHost(logic.GetSyncCastIpPort(), 0, port, host);
  logic.GetSyncListenPort();
}

// One tick's queries. Records only pass through Send here, with no state checks.
void PacewireTick(PlayTimerLogic& logic, int64_t now) {
  Send(logic.GetSyncPacket(now));
  Send(logic.GetMonitoringPacket(now));
  logic.GetMessageToPlayer(/*receiverListening=*/true);
}

void CuebellAfterMessage(const cuebell::EventLogic& logic, int64_t now) {
  const cuebell::PacketEvent* packet = logic.GetPacket(now);
  if (packet) {
    FUZZ_CHECK(strnlen(packet->eventData, sizeof packet->eventData) <= 255,
               "the event text is terminated within its buffer");
  }
  FUZZ_CHECK(logic.GetEventSendingIpPort().size() <= 39, "the destination fits its buffer");
  logic.GetEventListenPort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& page = fuzz::FreshPage();
  fuzz::ByteReader in(data, size);
  const uint8_t flags = in.Byte();
  // The setting outlives this input, so it is switched back on before returning and the next input
  // starts from debug logs on.
  Logger::EnableDebugLogs(!(flags & PageMessageHeader::kDebugLogsOff));

  PlayTimerLogic pacewireLogic;
  cuebell::EventLogic cuebellLogic;
  if (flags & PageMessageHeader::kMonitoring) pacewireLogic.SetMonitoringMode(true);
  int64_t now = kStartClock;

  // Each round consumes one decoded value and one timing byte. For example, timing 25 gives 25 >>
  // 2 = 6, so 96 ms, and 25 & 3 = 1 tick. The loop ends after kMaxMessages rounds or when the
  // input runs out.
  for (size_t round = 0; round < PageMessageHeader::kMaxMessages && !in.empty(); ++round) {
    const pp::Var message = fuzz::DecodeVar(in);
    const uint8_t timing = in.Byte();
    now += int64_t{timing >> 2} * 16;

    // Runs before both logics see the message, so the posted-line count holds only this message's
    // envelope line. The same message then goes to the Pacewire logic first and the Cuebell logic
    // second.
    CheckCommandTable(message, page);
    pacewireLogic.LoadMessage(message, now, now);
    PacewireAfterMessage(pacewireLogic, now);
    cuebellLogic.LoadMessage(message, now);
    CuebellAfterMessage(cuebellLogic, now);

    for (int tick = 0; tick < (timing & 3); ++tick) {
      now += PlayTimerLogic::kTickMilliseconds;
      PacewireTick(pacewireLogic, now);
    }
    // Drops this round's posted lines, so the next round's count starts from an empty list.
    page.clear();
  }
  Logger::EnableDebugLogs(true);
  return 0;
}
