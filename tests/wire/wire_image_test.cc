// Every record kind that goes on the wire, built by the code that sends it,
// compared with a fixed image of its bytes written out by hand from the
// documented layout. The images hold for every target: a compiler that laid a
// record out differently, or a target of another byte order or alignment,
// fails here even where the layout checks in the headers could not see it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cuebell/event_logic.h"
#include "logic_fixture.h"
#include "pacewire/packets.h"

namespace {

// "30 00 00 00 ..." as bytes; spaces and line breaks are only for reading.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ' || c == '\n') continue;
    const int nibble = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + nibble));
      high = -1;
    }
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (!hex.empty()) hex += ' ';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string Sent(const pacewire::Packet* packet) {
  return pacewire::testing::WireBytes(packet);
}

// Compared as hex text, so that a failure shows which bytes differ.
#define EXPECT_WIRE_IMAGE(bytes, image) EXPECT_EQ(ToHex(bytes), ToHex(FromHex(image)))

// A parent in sync group 4242 at 192.168.0.23, 30 s into its schedule pass of
// 600 s, 1.5 s into a page of 15 s; wall clock 1 700 000 000 000 ms, which
// needs all but the top three bytes of a 64-bit field.
class PacewireRecords : public pacewire::testing::LogicTest {
 protected:
  static constexpr int64_t kWall = 1'700'000'000'000;

  void SetUp() override {
    LogicTest::SetUp();
    StartSync(4242, 23, kWall);
    Command("SET_TOTAL_PLAYTIME", "15000", kWall);
    Command("SET_TOTAL_SCHEDULE_PLAYTIME", "600000", kWall);
    Command("SET_ELAPSED_PAGES_PLAYTIME", "30000", kWall);
    logic_.SetMaster(true);
  }

  // The sync record the parent sends 1.5 s in.
  static constexpr char kSyncImage[] =
      "30 00 00 00  04 00 00 00  92 10 00 00  00 00 00 00"   // size 48, type 4, sync ID, padding
      "dc 05 00 00 00 00 00 00"                              // play time 1500
      "30 75 00 00 00 00 00 00"                              // elapsed pages time 30000
      "17 00 00 00  98 3a 00 00  c0 27 09 00  00 00 00 00";  // address 23, page 15000, pass 600000
};

TEST_F(PacewireRecords, SyncRecord) {
  EXPECT_WIRE_IMAGE(Sent(logic_.GetSyncPacket(kWall + 1500)), kSyncImage);
}

TEST_F(PacewireRecords, MonitoringRecordCarriesTheSyncRecord) {
  Receive(pacewire::testing::SetMonitoringDatagram("127.0.0.1", 47600, 1), kWall);
  logic_.GetSyncPacket(kWall + 1500);
  EXPECT_WIRE_IMAGE(Sent(logic_.GetMonitoringPacket(kWall + 1500)),
                    std::string("68 00 00 00  02 00 00 00"  // size 104, type 2
                                "31 39 32 2e 31 36 38 2e 30 2e 32 33 00 00 00 00"  // "192.168.0.23"
                                "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                                "dc 6d e5 cf 8b 01 00 00"     // clock 1700000001500
                                "01 00 00 00 00 00 00 00") +  // parent, padding
                        kSyncImage);
}

TEST_F(PacewireRecords, NotifyRecord) {
  Receive(pacewire::testing::SetMonitoringDatagram("127.0.0.1", 47600, 1), kWall);
  Command("PLAYER_TIMESTAMP_INFO", "2026-12-13T04:05:06.789Z", kWall + 42);
  EXPECT_WIRE_IMAGE(Sent(logic_.GetMonitoringPacketAfterLoadMessage(kWall + 43)),
                    "48 00 00 00  03 00 00 00  92 10 00 00"            // size 72, type 3, sync ID
                    "31 39 32 2e 31 36 38 2e 30 2e 32 33 00 00 00 00"  // "192.168.0.23"
                    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                    "00 00 00 00"                                        // padding
                    "2a 68 e5 cf 8b 01 00 00"                            // clock 1700000000042
                    "32 30 32 36 2d 31 32 2d 31 33 54 30 34 3a 30 00");  // first 15 bytes
}

// What pacewire-monitor sends to a device's sync port.
TEST(MonitorRecords, SetMonitoringModeRecord) {
  EXPECT_WIRE_IMAGE(
      pacewire::BytesOf(pacewire::MakeSetMonitoringRequest("10.77.0.250", 47600, true)),
      "30 00 00 00  01 00 00 00  f0 b9 00 00"            // size 48, type 1, port
      "31 30 2e 37 37 2e 30 2e 32 35 30 00 00 00 00 00"  // "10.77.0.250"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      "01 00 00 00");  // on, unread bytes
}

// A Cuebell event datagram is the event text's bytes alone: no header, no
// terminator, any byte value, at most 255 bytes.
TEST(CuebellRecords, EventDatagramIsTheTextBytesAlone) {
  cuebell::EventLogic logic;
  logic.LoadMessage(pacewire::testing::PageMessage("DEBUGGER", ""), 0);
  logic.LoadMessage(pacewire::testing::PageMessage("EVENT_TYPE", "caf\xe9 50%"), 0);
  EXPECT_WIRE_IMAGE(logic.GetPacket(0)->Text(), "63 61 66 e9 20 35 30 25");

  logic.LoadMessage(pacewire::testing::PageMessage("EVENT_TYPE", std::string(300, '\x7f')), 0);
  EXPECT_EQ(logic.GetPacket(0)->Text(), std::string(255, '\x7f'));
}

}  // namespace
