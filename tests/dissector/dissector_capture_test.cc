// The dissector on a capture of hand-made datagrams, written byte by byte at
// their documented offsets: every field, the info column, and an expert
// warning for each way our own programs take a datagram as malformed (and none
// for well-formed ones). No network: the capture is written as a file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lab/byte_writer.h"
#include "tests/dissector/tshark_decode.h"

namespace dissector_test {
namespace {

using lab::ByteWriter;

// Default ports the dissector uses; the last test moves the sync and event ports through
// preferences.
constexpr uint16_t kSyncPort = 47475;
constexpr uint16_t kEventPort = 55555;
constexpr uint16_t kToolPort = 50000;        // a monitoring tool's: its records are found by shape
constexpr int64_t kClockMs = 1767225600123;  // 2026-01-01 00:00:00.123 UTC

// Builds a 48-byte sync record with each field written at its fixed offset. size and type default
// to the well-formed values and are overridden for malformed cases. Worked example: play 1500 and
// elapsed 30000 give a schedule position of 31.5 s, which with 15000 ms pages falls in page 3.
std::string Sync(int32_t sync_id, int64_t play_ms, int64_t elapsed_ms, int32_t ip_last,
                 int32_t page_ms, int32_t schedule_ms, int32_t size = 48, int32_t type = 4) {
  return ByteWriter(48)
      .Put(0, size)
      .Put(4, type)
      .Put(8, sync_id)
      .Put(16, play_ms)
      .Put(24, elapsed_ms)
      .Put(32, ip_last)
      .Put(36, page_ms)
      .Put(40, schedule_ms)
      .bytes();
}

// Builds the 48-byte type 1 request that points monitoring at address:port. on is one byte at
// offset 44, and a case below shows that only its bit 0 is read, so 0xfe reads as off.
std::string SetMonitoring(std::string_view address, int32_t port, uint8_t on, int32_t size = 48) {
  return ByteWriter(48)
      .Put(0, size)
      .Put(4, int32_t{1})
      .Put(8, port)
      .PutText(12, address)
      .Put(44, on)
      .bytes();
}

// Builds a 104-byte type 2 report. The address text is at offset 8, the fixed clock at 40 and the
// master flag at 48. The nested record is written as text at 56, so a 48-byte record from Sync
// ends exactly at 104.
std::string Monitoring(std::string_view device_ip, uint8_t is_master, const std::string& sync) {
  return ByteWriter(104)
      .Put(0, int32_t{104})
      .Put(4, int32_t{2})
      .PutText(8, device_ip)
      .Put(40, kClockMs)
      .Put(48, is_master)
      .PutText(56, sync)
      .bytes();
}

// Builds a 72-byte type 3 play-start report. The stamp at offset 56 has 16 bytes before the end,
// so a 16-character stamp fills the field with no terminating zero, as one case below uses.
std::string Notify(int32_t sync_id, std::string_view device_ip, std::string_view stamp) {
  return ByteWriter(72)
      .Put(0, int32_t{72})
      .Put(4, int32_t{3})
      .Put(8, sync_id)
      .PutText(12, device_ip)
      .Put(48, kClockMs)
      .PutText(56, stamp)
      .bytes();
}

// One datagram and what its decode must show: the info column, the exact set of experts that fire
// (all others must be empty), and the fields to check. A field expected as an empty string must be
// absent.
struct DissectorCase {
  std::string name;
  uint16_t port = 0;
  std::string payload;
  std::string info;
  std::set<std::string> experts;
  std::map<std::string, std::string> fields;
};

// Built once as a function-local static, so the test and AskedFields read the same list; the
// list's order is the packet order in the capture. In the short sync case, 20 bytes keep the size,
// type and syncId fields and part of playTime, and ipLastNumber reads as 0. A 300-byte event keeps
// 255 bytes, and its info shows 60 characters followed by an ellipsis.
const std::vector<DissectorCase>& Cases() {
  static const std::vector<DissectorCase> cases = {
      // Well-formed: every field, no warning.
      {"sync play, pages of equal length",
       kSyncPort,
       Sync(7, 1500, 30000, 23, 15000, 60000),
       "sync sid=7 parent .23 page 3 at 1.500 s",
       {},
       {{"_ws.col.Protocol", "Pacewire"},
        {"pacewire.size", "48"},
        {"pacewire.type", "4"},
        {"pacewire.syncId", "7"},
        {"pacewire.playTime", "1500"},
        {"pacewire.playTime_s", "1.5"},
        {"pacewire.elapsedTimeFromMaster", "30000"},
        {"pacewire.elapsedTimeFromMaster_s", "30"},
        {"pacewire.schedulePosition_s", "31.5"},
        {"pacewire.page", "3"},
        {"pacewire.ipLastNumber", "23"},
        {"pacewire.currentPageDuration", "15000"},
        {"pacewire.frameScheduleDuration", "60000"}}},
      {"sync play whose page number is not certain",
       kSyncPort,
       Sync(5, 4312, 15001, 12, 15000, 60000),
       "sync sid=5 parent .12 page from 15.001 s at 4.312 s",
       {},
       {{"pacewire.page", ""}}},
      {"set monitoring mode on",
       kSyncPort,
       SetMonitoring("192.168.0.9", 50000, 1),
       "set monitoring on to 192.168.0.9:50000",
       {},
       {{"pacewire.type", "1"},
        {"pacewire.monitoringPort", "50000"},
        {"pacewire.monitoringAddress", "192.168.0.9"},
        {"pacewire.monitoringOn", "1"},
        {"pacewire.destination", "192.168.0.9:50000"}}},
      {"set monitoring mode off: only bit 0 counts",
       kSyncPort,
       SetMonitoring("10.0.0.1", 47600, 0xfe),
       "set monitoring off to 10.0.0.1:47600",
       {},
       {{"pacewire.monitoringOn", "0"}}},
      {"monitoring, on a tool's port",
       kToolPort,
       Monitoring("10.77.0.12", 1, Sync(5, 4312, 15000, 12, 15000, 60000)),
       "monitoring 10.77.0.12 parent sid=5 page 2 at 4.312 s",
       {},
       {{"pacewire.type", "2"},
        {"pacewire.deviceIP", "10.77.0.12"},
        {"pacewire.packetClock", "1767225600123"},
        {"pacewire.packetClock_time", "Jan  1, 2026 00:00:00.123000000 UTC"},
        {"pacewire.isMaster", "1"},
        {"pacewire.syncPlay.size", "48"},
        {"pacewire.syncPlay.type", "4"},
        {"pacewire.syncId", "5"},
        {"pacewire.playTime", "4312"}}},
      {"monitoring of a child that has never sent as parent",
       kToolPort,
       Monitoring("10.77.0.11", 0, Sync(5, 0, 0, 11, 15000, 60000, 48, 0)),
       "monitoring 10.77.0.11 child sid=5 page 1 at 0.000 s",
       {},
       {{"pacewire.syncPlay.type", "0"}}},
      {"notify play started, on a tool's port",
       kToolPort,
       Notify(5, "10.77.0.11", "play-0001"),
       "play started 10.77.0.11 sid=5 stamp play-0001",
       {},
       {{"pacewire.type", "3"},
        {"pacewire.syncId", "5"},
        {"pacewire.deviceIP", "10.77.0.11"},
        {"pacewire.playStartedClock", "1767225600123"},
        {"pacewire.playStartedClock_time", "Jan  1, 2026 00:00:00.123000000 UTC"},
        {"pacewire.timeStamp", "play-0001"}}},
      {"event",
       kEventPort,
       "lights",
       "event \"lights\"",
       {},
       {{"_ws.col.Protocol", "Cuebell"}, {"cuebell.event", "lights"}, {"cuebell.length", "6"}}},
      {"event with its terminating zero",
       kEventPort,
       std::string("abc\0", 4),
       "event \"abc\"",
       {},
       {{"cuebell.event", "abc"}}},
      {"event with bytes that do not print",
       kEventPort,
       "a\x01\"b",
       "event \"a\\x01\\\"b\"",
       {},
       {}},

      // Malformed, as our programs take them.
      {"sync play cut short: the rest reads as zeros",
       kSyncPort,
       Sync(7, 1500, 30000, 23, 15000, 60000).substr(0, 20),
       "sync sid=7 parent .0 page from 0.000 s at 1.500 s [short: 20 of 48 bytes]",
       {"pacewire.short"},
       {{"pacewire.playTime", "1500"}, {"pacewire.ipLastNumber", "0"}}},
      {"shorter than the header",
       kSyncPort,
       "\x01\x02\x03",
       "type 0, read as sync sid=0 parent .0 page from 0.000 s at 0.000 s "
       "[short: 3 of 48 bytes, unknown type 0]",
       {"pacewire.short", "pacewire.unknown_type"},
       {}},
      {"sync play longer than its record",
       kSyncPort,
       Sync(7, 1500, 30000, 23, 15000, 60000) + "tail",
       "sync sid=7 parent .23 page 3 at 1.500 s [long: 52 of 48 bytes]",
       {"pacewire.long"},
       {}},
      {"a size field that disagrees",
       kSyncPort,
       Sync(7, 1500, 30000, 23, 15000, 60000, 99),
       "sync sid=7 parent .23 page 3 at 1.500 s [size 99]",
       {"pacewire.size_mismatch"},
       {{"pacewire.size", "99"}}},
      {"an unknown type on the sync port: devices read a sync record",
       kSyncPort,
       Sync(7, 1500, 30000, 23, 15000, 60000, 48, 9),
       "type 9, read as sync sid=7 parent .23 page 3 at 1.500 s [unknown type 9]",
       {"pacewire.unknown_type"},
       {{"pacewire.syncId", "7"}}},
      {"monitoring cut short, on the sync port",
       kSyncPort,
       Monitoring("10.77.0.12", 1, Sync(5, 4312, 15000, 12, 15000, 60000)).substr(0, 100),
       "monitoring 10.77.0.12 parent sid=5 page 2 at 4.312 s [short: 100 of 104 bytes]",
       {"pacewire.short"},
       {}},
      {"a deviceIP with no zero",
       kToolPort,
       Monitoring(std::string(32, 'x'), 0, Sync(5, 1, 0, 3, 4, 5)),
       "monitoring xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx child sid=5 page 1 at 0.001 s",
       {"pacewire.no_nul"},
       {}},
      {"a timeStamp with no zero",
       kToolPort,
       Notify(5, "10.77.0.11", "0123456789abcdef"),
       "play started 10.77.0.11 sid=5 stamp 0123456789abcdef",
       {"pacewire.no_nul"},
       {}},
      {"a request's size is not read: a note only",
       kSyncPort,
       SetMonitoring("10.0.0.1", 47600, 1, 0),
       "set monitoring on to 10.0.0.1:47600",
       {"pacewire.size_unread"},
       {}},
      {"a request's address that fills its field: a note only",
       kSyncPort,
       SetMonitoring(std::string(32, '9'), 1, 1),
       "set monitoring on to 99999999999999999999999999999999:1",
       {"pacewire.address_fills_field"},
       {}},
      {"an event with bytes after a zero",
       kEventPort,
       std::string("abc\0def", 7),
       "event \"abc\" [3 bytes after a zero]",
       {"cuebell.after_zero"},
       {{"cuebell.event", "abc"}, {"cuebell.length", "3"}}},
      {"an event that starts with a zero",
       kEventPort,
       std::string("\0abc", 4),
       "event \"\" [3 bytes after a zero]",
       {"cuebell.empty", "cuebell.after_zero"},
       {{"cuebell.length", "0"}}},
      {"an event longer than 255 bytes",
       kEventPort,
       std::string(300, 'x'),
       "event \"" + std::string(60, 'x') + "...\" [300 bytes, 255 kept]",
       {"cuebell.too_long"},
       {{"cuebell.length", "255"}}},
  };
  return cases;
}

// Collects the union of every case's fields plus both columns, deduplicated and sorted by the set,
// then appends every expert name, so one decode answers all cases.
std::vector<std::string> AskedFields() {
  std::set<std::string> fields = {"_ws.col.Info", "_ws.col.Protocol"};
  for (const DissectorCase& c : Cases()) {
    for (const auto& [field, value] : c.fields) fields.insert(field);
  }
  std::vector<std::string> asked(fields.begin(), fields.end());
  for (const std::string& name : ExpertNames()) asked.push_back(name);
  return asked;
}

class DissectorOnACapture : public testing::Test {
 protected:
  // Each test gets its own TsharkRun, whose folder holds the capture. A machine without tshark
  // skips the test, while a failure to create the run fails it.
  void SetUp() override {
    std::string error;
    run_ = TsharkRun::Create(&error);
    ASSERT_TRUE(run_) << error;
    if (run_->tshark().empty()) GTEST_SKIP() << "no tshark on this machine";
  }

  // Writes the datagrams as a pcap capture in the run's folder, then decodes it with the asked
  // fields and any extra command-line options. On failure it records non-fatal errors and returns
  // an empty list, so looping callers check nothing further, while callers that index into the
  // result ASSERT the count first.
  std::vector<DecodedPacket> Decode(const std::vector<CapturedDatagram>& datagrams,
                                    const std::vector<std::string>& fields,
                                    const std::vector<std::string>& options = {}) {
    const auto capture = run_->folder() / "hand-made.pcap";
    std::string error;
    EXPECT_TRUE(WritePcap(capture, datagrams, &error)) << error;
    const auto packets = run_->Decode(capture, fields, &error, options);
    EXPECT_TRUE(packets) << error;
    // A failed decode is compared as 0 packets, so it also reports a count mismatch.
    EXPECT_EQ(packets ? packets->size() : 0, datagrams.size());
    return packets.value_or(std::vector<DecodedPacket>{});
  }

  std::unique_ptr<TsharkRun> run_;
};

TEST_F(DissectorOnACapture, ShowsEveryFieldAndWarnsOfWhatOurProgramsTakeAsMalformed) {
  std::vector<CapturedDatagram> datagrams;
  // Each case becomes one datagram to its port, in the order of Cases.
  for (const DissectorCase& c : Cases())
    datagrams.push_back({.to_port = c.port, .payload = c.payload});
  const std::vector<DecodedPacket> packets = Decode(datagrams, AskedFields());
  // Loops over what was decoded, so a short result checks fewer cases; Decode has already flagged
  // the count.
  for (size_t i = 0; i < packets.size(); ++i) {
    const DissectorCase& c = Cases()[i];
    SCOPED_TRACE(c.name);
    const DecodedPacket& packet = packets[i];
    EXPECT_EQ(packet.at("_ws.col.Info"), c.info);
    for (const auto& [field, value] : c.fields) EXPECT_EQ(packet.at(field), value) << field;
    for (const std::string& name : ExpertNames()) {
      // Each expert must read 1 when the case lists it and empty otherwise, so an extra warning
      // fails the test just as a missing one does.
      EXPECT_EQ(packet.at(name), c.experts.count(name) ? "1" : "") << name;
    }
  }
}

// A report on a port of no tool's is decoded only when it has a report's exact
// shape; anything else there stays plain UDP.
TEST_F(DissectorOnACapture, FindsReportsElsewhereOnlyByTheirExactShape) {
  const std::string monitoring = Monitoring("10.77.0.12", 1, Sync(5, 1, 0, 12, 4, 5));
  std::string wrong_size = monitoring;
  // Overwrites byte 0, where the size field starts, so the datagram is still 104 bytes long but
  // its size no longer matches.
  wrong_size[0] = 100;
  // Port 40123 is none of the dissector's ports, so shape alone decides. Only the first datagram
  // has the full 104 bytes and a matching size field; a bare sync record does not qualify.
  const std::vector<DecodedPacket> packets =
      Decode({{.to_port = 40123, .payload = monitoring},
              {.to_port = 40123, .payload = wrong_size},
              {.to_port = 40123, .payload = monitoring.substr(0, 100)},
              {.to_port = 40123, .payload = Sync(5, 1, 0, 12, 4, 5)}},
             {"_ws.col.Protocol"});
  // The ASSERT guards the indexing below.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].at("_ws.col.Protocol"), "Pacewire");
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].at("_ws.col.Protocol"), "UDP") << "packet " << i + 1;
  }
}

// Zeros stand in for the bytes a datagram lacks, as a device reads it; not for
// the bytes a capture did not keep.
TEST_F(DissectorOnACapture, NamesADatagramTheCaptureCutWithoutReadingIt) {
  const std::string sync = Sync(7, 1500, 30000, 23, 15000, 60000);
  std::vector<std::string> fields = {"_ws.col.Info", "pacewire.syncId"};
  for (const std::string& name : ExpertNames()) fields.push_back(name);
  // payload_captured keeps fewer bytes than the datagram had. With 12 of 48 bytes the type is
  // kept, so the record is named. With 4, the type at offset 4 is lost, so only "datagram" is
  // shown. The third datagram is 20 bytes long, of which 12 are captured.
  const std::vector<DecodedPacket> packets =
      Decode({{.to_port = kSyncPort, .payload = sync, .payload_captured = 12},
              {.to_port = kSyncPort, .payload = sync, .payload_captured = 4},
              {.to_port = kSyncPort, .payload = sync.substr(0, 20), .payload_captured = 12}},
             fields);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].at("_ws.col.Info"), "sync play, 12 of its 48 bytes captured");
  EXPECT_EQ(packets[1].at("_ws.col.Info"), "datagram, 4 of its 48 bytes captured");
  EXPECT_EQ(packets[2].at("_ws.col.Info"), "sync play, 12 of its 20 bytes captured");
  // A cut capture yields no field values and no warnings: bytes the capture lacks are not read as
  // zeros, unlike bytes a short datagram lacks.
  for (const DecodedPacket& packet : packets) {
    EXPECT_EQ(packet.at("pacewire.syncId"), "");
    for (const std::string& name : ExpertNames()) EXPECT_EQ(packet.at(name), "") << name;
  }
}

TEST_F(DissectorOnACapture, PortsComeFromThePreferences) {
  // Each protocol is sent on its moved port and again on its default port, plus a report cut to
  // 100 bytes on the moved monitoring port.
  const std::vector<CapturedDatagram> datagrams = {
      {.to_port = 48000, .payload = Sync(7, 1500, 30000, 23, 15000, 60000)},
      {.to_port = kSyncPort, .payload = Sync(7, 1500, 30000, 23, 15000, 60000)},
      {.to_port = 56000, .payload = "lights"},
      {.to_port = kEventPort, .payload = "lights"},
      {.to_port = 47600, .payload = Monitoring("10.77.0.12", 1, "").substr(0, 100)}};
  // Each -o pair sets one preference. Moving a port takes the protocol off its default, so packets
  // on the default ports decode as plain UDP.
  const std::vector<DecodedPacket> packets =
      Decode(datagrams, {"_ws.col.Protocol"},
             {"-o", "pacewire.sync_port:48000", "-o", "cuebell.port:56000", "-o",
              "pacewire.monitoring_port:47600"});
  std::vector<std::string> protocols;
  for (const DecodedPacket& packet : packets) protocols.push_back(packet.at("_ws.col.Protocol"));
  // The report cut to 100 bytes still decodes because of its port, even though the shape check
  // alone would reject it.
  EXPECT_EQ(protocols, (std::vector<std::string>{"Pacewire", "UDP", "Cuebell", "UDP", "Pacewire"}));
}

}  // namespace
}  // namespace dissector_test
