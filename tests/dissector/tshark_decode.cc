/*
 * Builds classic pcap files from hand-made UDP datagrams, and runs tshark with the project's Lua
 * dissector over captures, turning its field output into one map per packet. WritePcap wraps each
 * payload in hand-built UDP and IPv4 headers. TsharkRun::Create makes the scratch folder and
 * copies the script into it. Decode and Details both go through Run, which loads the script and,
 * under root, drops to nobody first. Decode fails the whole run as soon as any packet's expert
 * message shows a Lua error.
 */
#include "tests/dissector/tshark_decode.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "lab/byte_writer.h"

namespace dissector_test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kLinkTypeRawIpv4 = 101;
constexpr std::chrono::milliseconds kTsharkTimeout{60000};
constexpr char kLuaErrorMark[] = "Lua Error";
constexpr char kScript[] = "pacewire-cuebell.lua";

void AppendBigEndian16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

// inet_pton writes the four bytes in network order, so they go into the header as they stand. Any
// text that is not a dotted IPv4 address fails this packet and, through Ipv4Packet, the whole
// pcap.
bool AppendAddress(std::string& out, const std::string& dotted, std::string* error) {
  in_addr address{};
  if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) {
    *error = "not an IPv4 address: " + dotted;
    return false;
  }
  out.append(reinterpret_cast<const char*>(&address), sizeof address);
  return true;
}

// An IPv4 packet holding the datagram; no checksums (tshark does not check them).
std::optional<std::string> Ipv4Packet(const CapturedDatagram& datagram, std::string* error) {
  std::string udp;
  AppendBigEndian16(udp, datagram.from_port);
  AppendBigEndian16(udp, datagram.to_port);
  // The UDP length counts its own 8-byte header. A zero checksum means none for UDP over IPv4.
  AppendBigEndian16(udp, static_cast<uint16_t>(8 + datagram.payload.size()));
  AppendBigEndian16(udp, 0);
  udp += datagram.payload;
  // 0x45 is IPv4 with a 20-byte header and no options, followed by a zero service byte. The total
  // length counts that header and the UDP part: 20 + 8 + 48 = 76 bytes for a 48-byte payload.
  std::string ip = {'\x45', '\0'};
  AppendBigEndian16(ip, static_cast<uint16_t>(20 + udp.size()));
  ip += std::string(4, '\0');          // identification, flags, fragment offset
  ip += {'\x40', '\x11', '\0', '\0'};  // TTL 64, UDP, checksum
  if (!AppendAddress(ip, datagram.from, error) || !AppendAddress(ip, datagram.to, error)) {
    return std::nullopt;
  }
  return ip + udp;
}

// Empty pieces are kept, so "a\tb\t" gives {"a", "b", ""} and an empty text gives {""}. At the
// last piece end is npos, and substr takes the rest.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Only adds read bits and leaves the others as they are. Errors are ignored, so a file that nobody
// cannot read shows up later as tshark's failure.
void MakeReadableByAll(const fs::path& path) {
  std::error_code ignored;
  fs::permissions(path, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add,
                  ignored);
}

}  // namespace

bool WritePcap(const fs::path& path, const std::vector<CapturedDatagram>& datagrams,
               std::string* error) {
  std::string file;
  // Everything is written little-endian, and this magic in that order tells readers so. Then come
  // version 2.4, a zero time zone offset and accuracy, a 65535-byte snap length and the raw IPv4
  // link type.
  lab::AppendLittleEndian(file, uint32_t{0xa1b2c3d4});  // microsecond time stamps
  lab::AppendLittleEndian(file, uint16_t{2});
  lab::AppendLittleEndian(file, uint16_t{4});
  lab::AppendLittleEndian(file, int32_t{0});
  lab::AppendLittleEndian(file, uint32_t{0});
  lab::AppendLittleEndian(file, uint32_t{65535});
  lab::AppendLittleEndian(file, kLinkTypeRawIpv4);
  // Each packet gets the next whole second, with zero microseconds.
  uint32_t second = 1767225600;  // 2026-01-01 00:00 UTC
  for (const CapturedDatagram& datagram : datagrams) {
    const auto packet = Ipv4Packet(datagram, error);
    if (!packet) return false;
    lab::AppendLittleEndian(file, second++);
    // Headers are always kept whole; only the payload is cut. For a 48-byte payload with
    // payload_captured 20, the packet is 76 bytes and kept is 76 − 48 + 20 = 48, so it is recorded
    // as 48 captured of 76. When unset, value_or(SIZE_MAX) keeps all of it, and a value above the
    // payload size is clamped.
    const size_t kept =
        packet->size() - datagram.payload.size() +
        std::min(datagram.payload.size(), datagram.payload_captured.value_or(SIZE_MAX));
    lab::AppendLittleEndian(file, uint32_t{0});
    lab::AppendLittleEndian(file, static_cast<uint32_t>(kept));
    lab::AppendLittleEndian(file, static_cast<uint32_t>(packet->size()));
    file += packet->substr(0, kept);
  }
  std::ofstream out(path, std::ios::binary);
  out << file;
  // Closing before the check lets a failed open, write or flush each show in the stream's state.
  out.close();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

std::unique_ptr<TsharkRun> TsharkRun::Create(std::string* error) {
  // The constructor is private, so Create is the only way to get a run. An empty tshark_ is not an
  // error here.
  std::unique_ptr<TsharkRun> run(new TsharkRun());
  run->tshark_ = lab::FindProgram("tshark");
  std::string pattern = (fs::temp_directory_path() / "pw-dissector-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and makes the folder usable by its owner alone.
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a folder like " + pattern;
    return nullptr;
  }
  run->folder_ = pattern;
  // Adding execute lets nobody reach the files by name without listing the folder. A failure here
  // goes unreported, because copy_file clears failed when it succeeds.
  std::error_code failed;
  fs::permissions(run->folder_, fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add, failed);
  const fs::path copy = run->folder_ / kScript;
  fs::copy_file(fs::path(DISSECTOR_DIR) / kScript, copy, failed);
  if (failed) {
    *error = "cannot copy " + std::string(kScript) + ": " + failed.message();
    // Returning drops run, whose destructor removes the folder just made.
    return nullptr;
  }
  MakeReadableByAll(copy);
  return run;
}

TsharkRun::~TsharkRun() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing when removal fails.
  fs::remove_all(folder_, ignored);
}

std::optional<std::string> TsharkRun::Run(std::vector<std::string> arguments, std::string* error) {
  std::vector<std::string> argv;
  // Under root, setpriv drops to nobody and nogroup, with no extra groups and a reset environment,
  // before tshark starts.
  if (geteuid() == 0) {
    argv = {lab::FindProgram("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            "--reset-env"};
  }
  argv.push_back(tshark_);
  argv.push_back("-n");  // no name look-ups
  argv.push_back("-X");
  argv.push_back("lua_script:" + (folder_ / kScript).string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const lab::CommandResult result = lab::RunCommand(argv, kTsharkTimeout);
  // Any stderr text, even on exit 0, counts as failure, so a tshark warning fails the decode.
  if (!result.succeeded() || !result.error.empty()) {
    *error = "tshark: " + lab::DescribeWaitStatus(result.wait_status) + ": " + result.error;
    return std::nullopt;
  }
  return result.output;
}

std::optional<std::vector<DecodedPacket>> TsharkRun::Decode(
    const fs::path& capture, const std::vector<std::string>& fields, std::string* error,
    const std::vector<std::string>& options) {
  MakeReadableByAll(capture);
  std::vector<std::string> asked = fields;
  // Asked for last so that each packet can be checked for a Lua failure; it stays in each
  // DecodedPacket.
  asked.push_back("_ws.expert.message");
  // The caller's options come first, ahead of -r and the field list.
  std::vector<std::string> arguments = options;
  for (const std::string& argument :
       {std::string("-r"), capture.string(), std::string("-T"), std::string("fields")}) {
    arguments.push_back(argument);
  }
  // A tab between fields, '|' between a field's occurrences.
  for (const char* format : {"separator=/t", "occurrence=a", "aggregator=|"}) {
    arguments.push_back("-E");
    arguments.push_back(format);
  }
  for (const std::string& field : asked) {
    arguments.push_back("-e");
    arguments.push_back(field);
  }
  const auto output = Run(arguments, error);
  if (!output) return std::nullopt;
  std::vector<DecodedPacket> packets;
  for (const std::string& line : Split(*output, '\n')) {
    // Skips the empty piece after the final newline.
    if (line.empty()) continue;
    const std::vector<std::string> values = Split(line, '\t');
    DecodedPacket packet;
    for (size_t i = 0; i < asked.size(); ++i) {
      // Fields missing from a short line read as empty.
      packet[asked[i]] = i < values.size() ? values[i] : "";
    }
    // A dissector that fails shows its error as an expert message.
    if (packet["_ws.expert.message"].find(kLuaErrorMark) != std::string::npos) {
      *error = "packet " + std::to_string(packets.size() + 1) + ": " + packet["_ws.expert.message"];
      return std::nullopt;
    }
    packets.push_back(std::move(packet));
  }
  return packets;
}

std::optional<std::string> TsharkRun::Details(const fs::path& capture, std::string* error) {
  MakeReadableByAll(capture);
  // -O gives full details only for these two protocols; other layers stay in summary.
  return Run({"-r", capture.string(), "-O", "pacewire,cuebell"}, error);
}

std::vector<std::string> ExpertNames() {
  return {"pacewire.short",
          "pacewire.long",
          "pacewire.size_mismatch",
          "pacewire.size_unread",
          "pacewire.unknown_type",
          "pacewire.no_nul",
          "pacewire.address_fills_field",
          "cuebell.empty",
          "cuebell.after_zero",
          "cuebell.too_long"};
}

}  // namespace dissector_test
