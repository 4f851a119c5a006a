// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the
// wire examples: records made by the real logic where the logic makes them,
// and by the records' builders where only another device or a tool makes them. Run it to regenerate
// the seeds after a format change:
//
//   fuzz_seed_writer fuzz/corpus

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/nacl_message.h"
#include "fuzz/input_formats.h"
#include "fuzz/var_codec.h"
#include "pacewire/packets.h"
#include "pacewire/play_timer_logic.h"

namespace {

namespace fs = std::filesystem;
using fuzz::CuebellDatagramHeader;
using fuzz::PacewireDatagramHeader;
using fuzz::PageMessageHeader;
using pacewire::Packet;
using pacewire::PlayTimerLogic;

// A fixed clock, so the records the logic makes come out as the same bytes on every run.
constexpr int64_t kClock = 1'700'000'000'000;

// A typical argument of each command, as a page sends it.
std::string TypicalValue(const std::string& command) {
  if (command == "SET_TOTAL_PLAYTIME") return "15000";
  if (command == "SET_PORT") return "47475";
  if (command == "START_CLOCK_WITH_SYNC_ID") return "7";
  if (command == "SET_TOTAL_SCHEDULE_PLAYTIME") return "60000";
  if (command == "PLAYER_TIMESTAMP_INFO") return "2021-08-02T10:00:00.000Z";
  if (command == "SET_DEVICEIP") return "192.168.0.23";
  if (command == "SET_ADJUST_DURATION") return "-250";
  if (command == "EVENT_TYPE") return "cue 100% ready";
  if (command == "SET_SEND_PORT") return "6000";
  if (command == "MOVE_PAGE_TO") return "-2000";
  if (command == "SET_SCHEDULE_START_CLOCK") return "1699999990000";
  if (command == "SET_ELAPSED_PAGES_PLAYTIME") return "30000";
  // Any other command gets an empty argument.
  return "";
}

// Writes each seed as the file root/target/name, creating directories as needed, and counts the
// files for the closing summary. Any failed write ends the program with status 1.
class CorpusWriter {
 public:
  explicit CorpusWriter(fs::path root) : root_(std::move(root)) {}

  void Write(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    // Truncation replaces an older seed of the same name, so a shorter new seed leaves no stale
    // tail behind.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream failed, so this one test covers both opening and
    // writing.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
      std::exit(1);
    }
    ++written_;
  }
  int written() const { return written_; }

 private:
  fs::path root_;
  int written_ = 0;
};

pp::VarDictionary Command(const std::string& key, const std::string& value) {
  pp::VarDictionary message;
  message.Set("key", pp::Var(key));
  message.Set("value", pp::Var(value));
  return message;
}

// Copies getSize() bytes from the start of the record, so the record must be non-null and must
// announce its own full size.
std::string Bytes(const Packet* packet) {
  return std::string(reinterpret_cast<const char*>(packet), static_cast<size_t>(packet->getSize()));
}

// Stops the writer with status 1, so no seeds are written from a record that differs from what the
// writer expects.
void Expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "seed writer: %s\n", what);
    std::exit(1);
  }
}

// ---- Records as the play-time logic makes them ----

// The sync packet of a parent with sync ID 7 whose address ends in .23, 1500 ms
// into a 15000 ms page.
std::string SyncPacketSid7() {
  PlayTimerLogic logic;
  logic.LoadMessage(Command("START_CLOCK_WITH_SYNC_ID", "7"), kClock, kClock);
  logic.LoadMessage(Command("SET_DEVICEIP", "192.168.0.23"), kClock, kClock);
  logic.LoadMessage(Command("SET_TOTAL_PLAYTIME", "15000"), kClock, kClock);
  logic.LoadMessage(Command("SET_TOTAL_SCHEDULE_PLAYTIME", "60000"), kClock, kClock);
  // Made parent after the messages. The datagram target expects a sync packet only from a parent
  // in sync mode with a usable address, and this logic meets all three.
  logic.SetMaster(true);
  const std::string bytes = Bytes(logic.GetSyncPacket(kClock + 1500));
  // The first 12 bytes and the slices at offsets 16 and 32 are compared with fixed bytes. If the
  // logic's record layout changes, the writer stops instead of writing different seeds.
  const unsigned char head[] = {0x30, 0, 0, 0, 0x04, 0, 0, 0, 0x07, 0, 0, 0};
  Expect(bytes.size() == 48 && std::memcmp(bytes.data(), head, sizeof head) == 0 &&
             bytes.substr(16, 8) == std::string("\xDC\x05\0\0\0\0\0\0", 8) &&
             bytes.substr(32, 4) == std::string("\x17\0\0\0", 4),
         "the sync packet of sync ID 7 is not the documented one");
  return bytes;
}

// A child's record in monitoring mode. The sync query comes first at the same time, in the order a
// tick asks them.
std::string MonitoringRecord() {
  PlayTimerLogic logic;
  logic.LoadMessage(Command("START_CLOCK_WITH_SYNC_ID", "7"), kClock, kClock);
  logic.LoadMessage(Command("SET_DEVICEIP", "192.168.0.23"), kClock, kClock);
  logic.SetMonitoringMode(true);
  logic.GetSyncPacket(kClock + 100);
  return Bytes(logic.GetMonitoringPacket(kClock + 100));
}

// The record handed out after a PLAYER_TIMESTAMP_INFO message in monitoring mode. The page-message
// target checks it has PacketMonitoringToNotifyPlayStarted::kSize bytes.
std::string NotifyRecord() {
  PlayTimerLogic logic;
  logic.LoadMessage(Command("START_CLOCK_WITH_SYNC_ID", "7"), kClock, kClock);
  logic.LoadMessage(Command("SET_DEVICEIP", "192.168.0.23"), kClock, kClock);
  logic.SetMonitoringMode(true);
  logic.LoadMessage(Command("PLAYER_TIMESTAMP_INFO", "10:00:00.000"), kClock, kClock);
  return Bytes(logic.GetMonitoringPacketAfterLoadMessage(kClock));
}

// ---- Datagrams only a monitoring tool or another device makes ----

// A set-monitoring request whose switch byte is `monitoringOn` as it is (only
// bit 0 counts) and whose address fills as many of its 32 bytes as it has,
// without a NUL when it has 32.
std::string SetMonitoring(const std::string& address, int32_t port, uint8_t monitoringOn) {
  // The builder gets an empty address and only bit 0 as a bool. The raw byte and the address are
  // then written over it, so a seed can carry switch bytes such as 0x03: the builder gets true and
  // the byte stays 0x03.
  pacewire::PacketSetMonitoringMode request =
      pacewire::MakeSetMonitoringRequest("", port, (monitoringOn & 1) != 0);
  request.monitoringOn = monitoringOn;
  // Copies no terminator and at most the field's size. Bytes past a shorter address stay as the
  // builder left them.
  std::memcpy(request.monitoringAddress, address.data(),
              std::min(address.size(), sizeof request.monitoringAddress));
  return pacewire::BytesOf(request);
}

// A sync datagram built from chosen fields, for values a parent's logic is not made to produce
// here.
std::string SyncFields(int32_t syncId, int64_t playTime, int64_t elapsed, int32_t ipLastNumber) {
  return pacewire::BytesOf(pacewire::MakeSyncPlay(syncId, playTime, elapsed, ipLastNumber));
}

// Each seed is an encoded PacewireDatagramHeader followed by the datagram. The fuzzer joins the
// datagram's own sync ID unless kForeignGroup flips its bit 0.
void WritePacewireDatagrams(CorpusWriter& corpus) {
  const std::string target = "pacewire_datagram";
  // The fuzzer reads ticksBefore modulo 64 and makes 1 + deliveries % 4 deliveries. So the default
  // deliveries of 0 means one delivery, and the 3 below means four.
  const auto header = [](uint8_t flags, uint8_t ip, uint8_t ticksBefore = 1,
                         uint8_t deliveries = 0) {
    PacewireDatagramHeader h;
    h.flags = flags;
    h.ipLastNumber = ip;
    h.ticksBefore = ticksBefore;
    h.deliveries = deliveries;
    return h.Encode();
  };
  using H = PacewireDatagramHeader;
  const std::string sync = SyncPacketSid7();
  // A child at .10 in the datagram's group, with no flags set.
  corpus.Write(target, "sync_sid7_child_adopts", header(0, 10) + sync);
  corpus.Write(target, "sync_sid7_parent_yields", header(H::kParent, 10, 1, 1) + sync);
  corpus.Write(target, "sync_sid7_parent_stays", header(H::kParent | H::kMonitoring, 30) + sync);
  // The device address ends in .23, the same as the sender address in the record.
  corpus.Write(target, "sync_sid7_own_echo", header(H::kParent, 23, 1, 3) + sync);
  // The datagram's ID 7 becomes the device's 6 after the bit flip, so the packet is not of the
  // device's group.
  corpus.Write(target, "sync_sid7_foreign_group", header(H::kForeignGroup, 10, 40) + sync);
  corpus.Write(target, "sync_sid7_non_sync", header(H::kNonSync | H::kMonitoring, 10) + sync);
  corpus.Write(target, "sync_sid7_ip_trouble",
               header(H::kDeviceIpTrouble | H::kParent, 10, 60) + sync);
  // Only the first 12 bytes are kept. The fuzzer places them in a zero-filled buffer, so every
  // later field reads as zero.
  corpus.Write(target, "sync_12_bytes", header(0, 10) + SyncFields(7, 1500, 0, 23).substr(0, 12));
  // Extreme play positions and an address number of -1. The datagram target checks the adopted
  // page clock with unsigned arithmetic, which wraps on these values instead of overflowing.
  corpus.Write(target, "sync_extreme_clocks",
               header(0, 10, 2, 2) + SyncFields(7, std::numeric_limits<int64_t>::min(),
                                                std::numeric_limits<int64_t>::max(), -1));
  corpus.Write(target, "set_monitoring_on",
               header(0, 10) + SetMonitoring("192.168.0.9", 50000, 0x01));
  corpus.Write(target, "set_monitoring_bit0_only",
               header(H::kMonitoring, 10, 1, 1) + SetMonitoring("127.0.0.1", 50000, 0x02));
  // Port -1, switch byte 0x03 with bit 0 on, and 32 nines filling the whole address.
  corpus.Write(target, "set_monitoring_address_without_nul",
               header(0, 10) + SetMonitoring(std::string(32, '9'), -1, 0x03));
  corpus.Write(target, "set_monitoring_empty_address", header(0, 10) + SetMonitoring("", 0, 1));
  corpus.Write(target, "monitoring_record", header(H::kMonitoring, 10) + MonitoringRecord());
  corpus.Write(target, "notify_record", header(H::kMonitoring, 10) + NotifyRecord());

  // The sync record padded with nonzero filler up to kMaxDatagramBytes, the longest datagram the
  // fuzzer reads. Any read past the record finds filler rather than zeros.
  std::string full = sync;
  full.resize(kMaxDatagramBytes, '\xA5');
  corpus.Write(target, "datagram_1024_bytes", header(H::kParent, 200, 1, 1) + full);
}

void WriteCuebellDatagrams(CorpusWriter& corpus) {
  const std::string target = "cuebell_datagram";
  using H = CuebellDatagramHeader;
  // A Cuebell seed is one flags byte followed by the datagram, with no other header.
  const auto flags = [](uint8_t bits) { return std::string(1, static_cast<char>(bits)); };
  corpus.Write(target, "event_abc", flags(0) + "abc");
  corpus.Write(target, "event_percent_signs",
               flags(H::kDebuggerFirst | H::kEchoAsEvent) + "cue %s %n %d 100%% done");
  corpus.Write(target, "event_zero_byte",
               flags(H::kPageEventFirst) + std::string("text\0more after zero", 20));
  corpus.Write(
      target, "event_1024_bytes_no_zero",
      flags(H::kDebuggerFirst | H::kEchoAsEvent | H::kEchoAsSendPort | (1 << H::kDeliveriesShift)) +
          std::string(kMaxDatagramBytes, 'x'));
  // 254 bytes of 'a' plus two 2-byte characters make 258 bytes. A cut at 255 keeps the 254 'a's
  // and only the first byte of the first character.
  std::string cut_in_character(254, 'a');
  cut_in_character += "\xC3\xA9\xC3\xA9";  // the 255-byte cut falls inside a character
  corpus.Write(target, "event_cut_inside_character", flags(H::kDebuggerFirst) + cut_in_character);
  corpus.Write(target, "event_as_ports", flags(H::kEchoAsSendPort | H::kEchoAsListenPort) + "6000");
  // Flags only, so the datagram is empty.
  corpus.Write(target, "no_datagram", flags(H::kDebuggerFirst | H::kPageEventFirst));
}

void WritePageMessages(CorpusWriter& corpus) {
  const std::string target = "page_message";
  // A script is the flags byte, then for each message its encoded value and the timing byte 25.
  const auto script = [](uint8_t flags, const std::vector<pp::Var>& messages) {
    std::string bytes(1, static_cast<char>(flags));
    for (const pp::Var& message : messages) {
      fuzz::EncodeVar(message, bytes);
      bytes += static_cast<char>((6 << 2) | 1);  // 96 ms, then one tick
    }
    return bytes;
  };
  // One seed per command name, called command_<NAME>, each carrying that command's typical
  // argument.
  for (const std::string_view name : kCommandNames) {
    const std::string command(name);
    corpus.Write(target, "command_" + command,
                 script(0, {Command(command, TypicalValue(command))}));
  }
  corpus.Write(
      target, "sync_start_then_time_stamp",
      script(PageMessageHeader::kMonitoring,
             {Command("START_CLOCK_WITH_SYNC_ID", "7"), Command("SET_DEVICEIP", "192.168.0.23"),
              Command("PLAYER_TIMESTAMP_INFO", "10:00:00.000"), pp::Var("hello")}));
  // Argument texts beyond the int64 range and at 2^32, with debug logs off.
  corpus.Write(
      target, "number_limits",
      script(PageMessageHeader::kDebugLogsOff,
             {Command("MOVE_PAGE_TO", "-9223372036854775808"),
              Command("SET_SCHEDULE_START_CLOCK", "99999999999999999999"),
              Command("SET_TOTAL_PLAYTIME", "4294967296"), Command("SET_DEVICEIP", "-1")}));

  // Envelopes the command table may not expect: one with no "key", one whose key and value are
  // numbers, and one with an extra member holding an array.
  pp::VarDictionary no_key;
  no_key.Set("value", pp::Var("47475"));
  pp::VarDictionary number_key;
  number_key.Set("key", pp::Var(int32_t{5}));
  number_key.Set("value", pp::Var(2.5));
  pp::VarArray array;
  array.Push(pp::Var("SET_PORT"));
  array.Push(pp::Var(pp::Var::Null()));
  array.Push(pp::Var(true));
  pp::VarDictionary nested = Command("EVENT_TYPE", "x");
  nested.Set("extra", array);
  // Top-level values that are not dictionaries: a string, an int, an array holding a null and a
  // bool, and undefined.
  corpus.Write(target, "not_dictionaries",
               script(0, {pp::Var("hello"), pp::Var(int32_t{8}), array, pp::Var()}));
  corpus.Write(target, "odd_envelopes", script(0, {no_key, number_key, nested}));
}

void WriteAddresses(CorpusWriter& corpus) {
  const std::string target = "address_helpers";
  // Each text is a seed's entire content, with no header byte in front.
  const char* const texts[][2] = {
      {"device_ip", "192.168.0.12"},
      {"three_numbers", "192.168.0"},
      {"above_255", "300.1.2.3"},
      {"largest_numbers", "65535.65535.65535.65535"},
      {"above_16_bits", "70000.-1.+2. 3"},
      {"broadcast_and_port", "255.255.255.255:47475"},
      {"two_colons", "a:b:55555"},
      {"leading_colon", ":0"},
      {"port_with_letters", "127.0.0.1:80x"},
      {"twenty_nines", "99999999999999999999"},
      {"minus_twenty_nines", "-99999999999999999999"},
      {"spaces_sign_digits", " \t+0012abc"},
      {"no_address", "-1"},
      {"int64_max", "9223372036854775807"},
  };
  for (const auto& [name, text] : texts) corpus.Write(target, name, text);
}

void WritePageLines(CorpusWriter& corpus) {
  const std::string target = "page_channel";
  for (const std::string_view name : kCommandNames) {
    const std::string command(name);
    corpus.Write(target, "command_" + command,
                 R"({"key":")" + command + R"(","value":")" + TypicalValue(command) + "\"}");
  }
  corpus.Write(target, "string", R"("hello")");
  // Several numbers, one per line, at and past the 32-bit and 64-bit limits, plus a fraction and
  // negative zero.
  corpus.Write(target, "numbers", "4294967296\n-7\n2.5e-3\n-0\n18446744073709551615");
  corpus.Write(target, "nested",
               R"({"key":"SET_PORT","value":"47475","n":{"x":[1,2.5,null,true]}})");
  corpus.Write(target, "escapes", R"("\u00ff\u0000\ud83d\ude00 tab\t \"q\" \\")");
  corpus.Write(target, "posted_lines",
               "\"[LOG]: [ 5: SET_PORT] 47475\"\n{\"EVENT_TYPE\":\"caf\xC3\xA9 \\u00ff\"}");
  corpus.Write(target, "not_json", "{\"key\":\nnot json\n\xFF\xFE");
  // Depth n gives n '[' followed by n ']'. For example, nested(2) is "[[]]".
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Two lines that differ by a single level of nesting.
  corpus.Write(target, "nested_64_and_65", nested(64) + "\n" + nested(65));
  // Once overflowed the stack: every level took a frame when the line became a page value.
  corpus.Write(target, "regression_deep_nesting", nested(16000));
  // Once read as the string "" (the parser stopped at the zero byte), then
  // decoded past it into an escape without digits.
  corpus.Write(target, "regression_zero_byte_then_escape", std::string("\"\"\0\\u", 5));
}

}  // namespace

// Takes exactly one argument, the corpus root, and exits with status 2 otherwise. It writes all
// five targets' seeds, then prints how many files it wrote.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT (fuzz/corpus)\n", argv[0]);
    return 2;
  }
  CorpusWriter corpus(argv[1]);
  WritePacewireDatagrams(corpus);
  WriteCuebellDatagrams(corpus);
  WritePageMessages(corpus);
  WriteAddresses(corpus);
  WritePageLines(corpus);
  std::printf("wrote %d seeds under %s\n", corpus.written(), argv[1]);
  return 0;
}
