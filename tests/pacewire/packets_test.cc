/*
 * Checks the byte layout of the wire records: the defaults and reset of each record, how text
 * fields are written, cut and read back, the request builders that other tests use, and the exact
 * bytes the timer logic produces for sync, monitoring and notify records. Expected bytes come from
 * ByteWriter, either appended in order or put at offsets into a zeroed buffer. They are compared
 * with WireBytes or BytesOf of the record under test. The SentRecords cases drive the logic
 * through the LogicTest fixture: they start a clock, set a role and feed datagrams before fetching
 * each record.
 */
#include "pacewire/packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "lab/byte_writer.h"
#include "logic_fixture.h"

namespace pacewire::testing {
namespace {

using lab::ByteWriter;

// A text field of `width` bytes: the text, then zeros.
std::string Text(const std::string& text, size_t width) {
  // The text, then zeros up to `width`. This is the form every text field must take on the wire.
  return ByteWriter().AddTextField(text, width).bytes();
}

TEST(Packets, DefaultsOfEveryRecord) {
  const Packet header;
  // The size field already holds the record's full size, while the type stays 0 until a sender
  // sets it.
  EXPECT_EQ(header.getSize(), 8);
  EXPECT_EQ(header.getType(), 0);

  const PacketSyncPlay sync;
  // 48 bytes: 16 for size, type, sync ID (default −1) and padding; 16 for the two 64-bit times; 16
  // for the address number, the two durations and padding.
  EXPECT_EQ(WireBytes(&sync.header),
            ByteWriter()
                .Add<int32_t>(48)
                .Add<int32_t>(0)
                .Add<int32_t>(-1)
                .AddZeros(4)   // padding
                .AddZeros(16)  // play time, elapsed time
                .AddZeros(16)  // address number, durations, padding
                .bytes());

  const PacketMonitoring monitoring;
  // The sync record sits whole at the end, including its own header, so its default bytes are
  // appended as they stand.
  EXPECT_EQ(WireBytes(&monitoring.header), ByteWriter()
                                               .Add<int32_t>(104)
                                               .Add<int32_t>(0)
                                               .AddZeros(32)  // device address
                                               .AddZeros(8)   // packet clock
                                               .AddZeros(8)   // parent flag, padding
                                               .AddBytes(WireBytes(&sync.header))
                                               .bytes());

  const PacketMonitoringToNotifyPlayStarted notify;
  // 72 bytes: 4 + 4 + 4 for size, type and sync ID, 32 of address, 4 of padding, 8 of clock and 16
  // of time stamp.
  EXPECT_EQ(WireBytes(&notify.header),
            ByteWriter()
                .Add<int32_t>(72)
                .Add<int32_t>(0)
                .Add<int32_t>(-1)
                .AddZeros(32)  // device address
                .AddZeros(4)   // padding
                .AddZeros(8)   // play-start clock
                .AddZeros(16)  // time stamp
                .bytes());
}

TEST(Packets, ResetOfMonitoringRecordLeavesItsSyncRecordAlone) {
  PacketMonitoring monitoring;
  monitoring.header.setType(kPacketTypeMonitoring);
  WriteTextField(monitoring.deviceIP, "10.0.0.1");
  monitoring.packetClock = 5;
  monitoring.isMaster = 1;
  monitoring.syncPlay.playTime = 77;
  // Reset zeros the type, address, clock and parent flag but keeps the size. It leaves the
  // embedded sync record as it was, so the play time of 77 survives.
  monitoring.reset();
  EXPECT_EQ(monitoring.header.getType(), 0);
  EXPECT_EQ(monitoring.header.getSize(), 104);
  EXPECT_EQ(ReadTextField(monitoring.deviceIP, 32), "");
  EXPECT_EQ(monitoring.packetClock, 0);
  EXPECT_EQ(monitoring.isMaster, 0);
  EXPECT_EQ(monitoring.syncPlay.playTime, 77);
}

TEST(Packets, TextFieldsKeepWidthMinusOneBytesAndZeroTheRest) {
  struct Case {
    std::string text;
    std::string kept;
  };
  const std::string forty = "0123456789012345678901234567890123456789";
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"192.168.0.23", "192.168.0.23"},
           {forty, forty.substr(0, 31)},
           {std::string("ab\0cd", 5), "ab"},  // a reader stops at the NUL
       }) {
    char field[32];
    // Pre-filling with 'x' exposes any byte the writer fails to set. A 40-character text keeps 31
    // bytes, and the 32nd holds the terminating zero.
    std::memset(field, 'x', sizeof field);
    WriteTextField(field, c.text);
    EXPECT_EQ(std::string(field, 32), Text(c.kept, 32)) << c.text;
  }
}

TEST(Packets, TimeStampSlotCarriesTheFirst15BytesOfTheText) {
  PacketMonitoringToNotifyPlayStarted notify;
  // The 16-byte slot holds 15 characters and a zero, so the text is cut after "12:3". Reset zeros
  // all 16 bytes.
  notify.setTimeStamp("2021-08-02T12:34:56.789Z");
  EXPECT_EQ(notify.getTimeStamp(), "2021-08-02T12:3");
  EXPECT_EQ(std::string(notify.timeStamp, 16), Text("2021-08-02T12:3", 16));
  notify.reset();
  EXPECT_EQ(notify.getTimeStamp(), "");
  EXPECT_EQ(std::string(notify.timeStamp, 16), std::string(16, '\0'));
}

TEST(Packets, SetMonitoringAddressWithoutNulIsExactlyItsThirtyTwoBytes) {
  PacketSetMonitoringMode received;
  std::memset(received.monitoringAddress, 'a', sizeof received.monitoringAddress);
  // With no zero byte in the field, the address is exactly its 32 bytes. Nothing from the next
  // member is read.
  received.unread45[0] = 'z';  // the byte after the field is not part of the address
  EXPECT_EQ(received.address(), std::string(32, 'a'));
}

// ---- builders ----

std::string Hex(const std::string& bytes) {
  // Lowercase byte pairs, one space between bytes and two before each group of four. When the
  // match fails, the mismatching offset is easy to read off.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    // i % 4 == 0 with i > 0 marks the first byte of a new group of four.
    if (i > 0) text += (i % 4 == 0) ? "  " : " ";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

TEST(Builders, SetMonitoringRequestIsTheDocumented48Bytes) {
  // Monitoring on, to 192.168.0.9:50000 (docs/PROTOCOL.md).
  EXPECT_EQ(Hex(BytesOf(MakeSetMonitoringRequest("192.168.0.9", 50000, true))),
            "30 00 00 00  01 00 00 00  50 c3 00 00  31 39 32 2e  "
            "31 36 38 2e  30 2e 39 00  00 00 00 00  00 00 00 00  "
            "00 00 00 00  00 00 00 00  00 00 00 00  01 00 00 00");
}

// The switch is the byte at offset 44. Every byte before and after it is the same in both
// requests, and "off" writes zero there.
TEST(Builders, SetMonitoringRequestOffDiffersOnlyInItsSwitch) {
  const std::string on = BytesOf(MakeSetMonitoringRequest("10.77.0.250", 47600, true));
  const std::string off = BytesOf(MakeSetMonitoringRequest("10.77.0.250", 47600, false));
  ASSERT_EQ(off.size(), 48u);
  EXPECT_EQ(off[44], 0);
  EXPECT_EQ(on.substr(0, 44), off.substr(0, 44));
  EXPECT_EQ(on.substr(45), off.substr(45));
}

TEST(Builders, SetMonitoringRequestKeeps31BytesOfALongAddress) {
  // A 40-character address keeps 31 bytes, so byte 43, the last byte of the field, stays zero.
  const PacketSetMonitoringMode request = MakeSetMonitoringRequest(std::string(40, 'a'), 1, true);
  EXPECT_EQ(request.address(), std::string(31, 'a'));
  EXPECT_EQ(BytesOf(request)[43], '\0');
}

TEST(Builders, SyncPlayIsEachFieldAtItsOffsetAndZerosElsewhere) {
  // ByteWriter(48) starts as 48 zero bytes, and each Put overwrites at its offset. A field at the
  // wrong offset, or any stray byte, makes the comparison fail. The value 4 at offset 4 is the
  // type the builder sets.
  EXPECT_EQ(BytesOf(MakeSyncPlay(7, -1500, 30000, 23, 15000, 60000)), ByteWriter(48)
                                                                          .Put<int32_t>(0, 48)
                                                                          .Put<int32_t>(4, 4)
                                                                          .Put<int32_t>(8, 7)
                                                                          .Put<int64_t>(16, -1500)
                                                                          .Put<int64_t>(24, 30000)
                                                                          .Put<int32_t>(32, 23)
                                                                          .Put<int32_t>(36, 15000)
                                                                          .Put<int32_t>(40, 60000)
                                                                          .bytes());
}

using SentRecords = LogicTest;

// A device with sync ID 7 and address 192.168.0.23, 1500 ms into a 10 s page.
TEST_F(SentRecords, SyncPacketBytes) {
  StartSync(7, 23);
  Command("SET_TOTAL_PLAYTIME", "10000");
  logic_.SetMaster(true);
  // Fetched 1500 ms after the clock started, so the play time is 1500.
  const Packet* packet = logic_.GetSyncPacket(kStart + 1500);
  ASSERT_NE(packet, nullptr);
  // Every field is little-endian: the low byte comes first.
  const unsigned char expected[] = {0x30, 0,    0, 0, 0x04, 0, 0, 0, 0x07,
                                    0,    0,    0, 0, 0,    0, 0,  // size, type, sync ID, padding
                                    0xDC, 0x05, 0, 0, 0,    0, 0, 0,   // play time 1500
                                    0,    0,    0, 0, 0,    0, 0, 0,   // elapsed pages time
                                    0x17, 0,    0, 0,                  // last address number 23
                                    0x10, 0x27, 0, 0,                  // page duration 10000
                                    0,    0,    0, 0, 0,    0, 0, 0};  // schedule duration, padding
  EXPECT_EQ(WireBytes(packet), std::string(std::begin(expected), std::end(expected)));
}

TEST_F(SentRecords, MonitoringPacketBytes) {
  StartSync(7, 23);
  Command("SET_TOTAL_PLAYTIME", "10000");
  logic_.SetMaster(true);
  Receive(SetMonitoringDatagram("127.0.0.1", 50000, 1), kStart);
  // The sync packet is made first, because the monitoring record carries a copy of it and is
  // compared against those exact bytes.
  const Packet* sync = logic_.GetSyncPacket(kStart + 1500);
  ASSERT_NE(sync, nullptr);
  const std::string syncBytes = WireBytes(sync);
  const Packet* packet = logic_.GetMonitoringPacket(kStart + 1500);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(WireBytes(packet), ByteWriter()
                                   .Add<int32_t>(104)
                                   .Add<int32_t>(2)
                                   .AddTextField("192.168.0.23", 32)
                                   .Add<int64_t>(kStart + 1500)
                                   .Add<uint8_t>(1)
                                   .AddZeros(7)
                                   .AddBytes(syncBytes)
                                   .bytes());
}

TEST_F(SentRecords, MonitoringPacketOfADeviceThatNeverSentCarriesAnUnfilledSyncRecord) {
  Command("SET_DEVICEIP", "0123456789012345678901234567890123456789");  // 40 characters
  Receive(SetMonitoringDatagram("127.0.0.1", 50000, 1), kStart);
  // No clock was started. The embedded sync record still shows type 0 below, so this call left it
  // unfilled.
  logic_.GetSyncPacket(kStart);
  const std::string bytes = WireBytes(logic_.GetMonitoringPacket(kStart));
  ASSERT_EQ(bytes.size(), 104u);
  // A 40-character address keeps its first 31 characters.
  EXPECT_EQ(bytes.substr(8, 32), Text("0123456789012345678901234567890", 32));
  // Offset 48 = 8 of header + 32 of address + 8 of clock, which is the parent flag.
  EXPECT_EQ(bytes[48], 0);  // child
  // Offset 56 = 48 + 8 for the flag and padding, where the embedded sync record's size and type
  // begin.
  EXPECT_EQ(bytes.substr(56, 8), ByteWriter().Add<int32_t>(48).Add<int32_t>(0).bytes());
}

TEST_F(SentRecords, NotifyPacketBytes) {
  StartSync(7, 23);
  Receive(SetMonitoringDatagram("127.0.0.1", 50000, 1), kStart);
  Command("PLAYER_TIMESTAMP_INFO", "12:00:00.250", kStart + 42);
  const Packet* packet = logic_.GetMonitoringPacketAfterLoadMessage(kStart + 43);
  ASSERT_NE(packet, nullptr);
  // The clock is kStart + 42, the time the PLAYER_TIMESTAMP_INFO command arrived, not the fetch at
  // kStart + 43. The 12-character stamp fits within the 15 kept bytes.
  EXPECT_EQ(WireBytes(packet), ByteWriter()
                                   .Add<int32_t>(72)
                                   .Add<int32_t>(3)
                                   .Add<int32_t>(7)
                                   .AddTextField("192.168.0.23", 32)
                                   .AddZeros(4)
                                   .Add<int64_t>(kStart + 42)
                                   .AddTextField("12:00:00.250", 16)
                                   .bytes());
}

}  // namespace
}  // namespace pacewire::testing
