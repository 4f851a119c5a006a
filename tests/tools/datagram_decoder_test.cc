// The monitor's view of the wire: the two packets it takes, and every other
// datagram counted as malformed.
#include "tools/monitor/datagram_decoder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <variant>

#include "lab/byte_writer.h"
#include "pacewire/packets.h"
#include "tests/tools/wire_bytes.h"

namespace pacewire_monitor {
namespace {

using tools_test::MonitoringDatagram;
using tools_test::NotifyDatagram;

// The literals checked below are what a default MonitoringFields holds; only packet_clock is read
// back from fields.
TEST(DatagramDecoder, ReadsEveryFieldOfAMonitoringPacket) {
  const tools_test::MonitoringFields fields;
  const std::string bytes = MonitoringDatagram(fields);
  const DecodedDatagram decoded = DecodeDatagram(bytes, bytes.size());
  // get_if yields null unless the variant holds a PacketMonitoring, so the ASSERT stops the test
  // before any field is read through a null pointer.
  const auto* packet = std::get_if<pacewire::PacketMonitoring>(&decoded);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(pacewire::ReadTextField(packet->deviceIP, sizeof packet->deviceIP), "10.0.0.12");
  EXPECT_EQ(packet->packetClock, fields.packet_clock);
  EXPECT_EQ(packet->isMaster, 1);
  // The nested sync record carries its own header of 48 bytes and type 4, the same size and type
  // that a lone sync datagram has when the decoder refuses it below.
  EXPECT_EQ(packet->syncPlay.header.getSize(), 48);
  EXPECT_EQ(packet->syncPlay.header.getType(), 4);
  EXPECT_EQ(packet->syncPlay.syncId, 7);
  EXPECT_EQ(packet->syncPlay.playTime, 1500);
  EXPECT_EQ(packet->syncPlay.elapsedTimeFromMaster, 30000);
  EXPECT_EQ(packet->syncPlay.ipLastNumber, 12);
  EXPECT_EQ(packet->syncPlay.currentPageDuration, 15000);
  EXPECT_EQ(packet->syncPlay.frameScheduleDuration, 60000);
}

TEST(DatagramDecoder, ReadsEveryFieldOfANotifyPacket) {
  // A negative syncId checks that the field is read as signed, and the clock, larger than 32 bits
  // can hold, checks that it is read whole.
  const std::string bytes = NotifyDatagram(-1, "10.0.0.3", 1'700'000'000'456, "0123456789abcde");
  const DecodedDatagram decoded = DecodeDatagram(bytes, bytes.size());
  const auto* packet = std::get_if<pacewire::PacketMonitoringToNotifyPlayStarted>(&decoded);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->syncId, -1);
  EXPECT_EQ(pacewire::ReadTextField(packet->deviceIP, sizeof packet->deviceIP), "10.0.0.3");
  EXPECT_EQ(packet->playStartedClock, 1'700'000'000'456);
  EXPECT_EQ(packet->getTimeStamp(), "0123456789abcde");
}

// A deviceIP that fills all 32 bytes leaves no room for a terminator; ReadTextField is given the
// field's size, and the text must stop at the field's end.
TEST(DatagramDecoder, ReadsA32ByteDeviceIPWithoutTerminatorWithinItsField) {
  tools_test::MonitoringFields fields;
  fields.device_ip = std::string(32, 'x');
  const std::string bytes = MonitoringDatagram(fields);
  const auto decoded = DecodeDatagram(bytes, bytes.size());
  const auto& packet = std::get<pacewire::PacketMonitoring>(decoded);
  EXPECT_EQ(pacewire::ReadTextField(packet.deviceIP, sizeof packet.deviceIP), std::string(32, 'x'));
}

// One wrongly shaped datagram: the bytes handed to the decoder, the length it is told, and the
// reason it must report.
struct MalformedCase {
  const char* what;
  std::string bytes;
  size_t length;  // the datagram's real length, more than bytes.size() when it was cut
  MalformedReason reason;
};

class DatagramDecoderMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(DatagramDecoderMalformed, IsCountedWithItsReason) {
  // The decoder is told the length apart from the bytes, so a case can claim a datagram longer
  // than the buffer holds.
  const DecodedDatagram decoded = DecodeDatagram(GetParam().bytes, GetParam().length);
  const auto* malformed = std::get_if<MalformedDatagram>(&decoded);
  ASSERT_NE(malformed, nullptr) << GetParam().what;
  // Reasons are compared through Describe so a mismatch prints readable text; the reported length
  // must equal the one given, even when it exceeds the bytes.
  EXPECT_EQ(Describe(malformed->reason), std::string(Describe(GetParam().reason)))
      << GetParam().what;
  EXPECT_EQ(malformed->length, GetParam().length);
}

// Writes size at offset 0 and type at offset 4 into a buffer of length bytes, so the buffer's
// length and the announced size can disagree.
std::string Header(int32_t size, int32_t type, size_t length) {
  return lab::ByteWriter(length).Put<int32_t>(0, size).Put<int32_t>(4, type).bytes();
}

// Fewer than the eight header bytes is too short; a known type whose length is not its own, 104
// for type 2 and 72 for type 3, is wrong length; the right length with another size field is wrong
// size field; any other type, even with a size that matches its length, is unknown type.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatagramDecoderMalformed,
    testing::Values(
        MalformedCase{"empty", "", 0, MalformedReason::kTooShort},
        MalformedCase{"half a header", std::string("\x68\0\0\0", 4), 4, MalformedReason::kTooShort},
        MalformedCase{"header alone", Header(104, 2, 8), 8, MalformedReason::kWrongLength},
        MalformedCase{"monitoring cut short", Header(104, 2, 103), 103,
                      MalformedReason::kWrongLength},
        MalformedCase{"monitoring with a byte more", Header(104, 2, 105), 105,
                      MalformedReason::kWrongLength},
        MalformedCase{"notify as long as monitoring", Header(72, 3, 104), 104,
                      MalformedReason::kWrongLength},
        MalformedCase{"longer than the buffer", Header(104, 2, 104), 70000,
                      MalformedReason::kWrongLength},
        MalformedCase{"monitoring announcing 100 bytes", Header(100, 2, 104), 104,
                      MalformedReason::kWrongSizeField},
        MalformedCase{"notify announcing 0 bytes", Header(0, 3, 72), 72,
                      MalformedReason::kWrongSizeField},
        MalformedCase{"sync packet", Header(48, 4, 48), 48, MalformedReason::kUnknownType},
        MalformedCase{"set-monitoring request",
                      pacewire::BytesOf(pacewire::MakeSetMonitoringRequest("10.0.0.1", 5, true)),
                      48, MalformedReason::kUnknownType},
        MalformedCase{"negative type", Header(104, -2, 104), 104, MalformedReason::kUnknownType}),
    [](const testing::TestParamInfo<MalformedCase>& info) {
      // Test names may hold only letters, digits and underscores, so every other character of what
      // becomes '_': "half a header" gives half_a_header.
      std::string name;
      for (const char c : std::string(info.param.what)) {
        // The cast keeps isalnum defined for bytes above 127, which a plain char could pass as
        // negative.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

}  // namespace
}  // namespace pacewire_monitor
