// Decoding captures with Debian's tshark and the project's Lua dissector, for
// tests: a capture written from hand-made datagrams, and tshark's fields per
// packet. tshark started as root warns against running Lua as root; here it
// runs as `nobody` instead, on copies of the script and the capture in a
// folder of its own.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lab/child_process.h"

namespace dissector_test {

// A UDP datagram of a hand-made capture.
struct CapturedDatagram {
  std::string from = "10.77.0.11";  // dotted IPv4
  uint16_t from_port = 40000;
  std::string to = "10.77.0.255";
  uint16_t to_port = 0;
  std::string payload;
  // How much of the payload the capture kept (a capture's snap length cuts
  // it); all of it when not set.
  std::optional<size_t> payload_captured = std::nullopt;
};

// Writes `datagrams` as a classic pcap file of raw IPv4 packets, one a second.
bool WritePcap(const std::filesystem::path& path, const std::vector<CapturedDatagram>& datagrams,
               std::string* error);

// One packet as tshark decoded it: each field asked for, its occurrences
// joined by '|'; empty when it has none.
using DecodedPacket = std::map<std::string, std::string>;

// A scratch folder that tshark, run as `nobody`, can read; removed at the end.
class TsharkRun {
 public:
  // Nothing, with `error`, when the folder cannot be made. `tshark` empty when
  // the machine has none (the caller skips).
  static std::unique_ptr<TsharkRun> Create(std::string* error);
  ~TsharkRun();

  const std::string& tshark() const { return tshark_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Decodes `capture` with the dissector: `fields` of every packet, in
  // order. Nothing, with `error` (tshark's stderr), when tshark fails or
  // complains.
  // `options` go to tshark before the rest (-o PREFERENCE:VALUE, say).
  std::optional<std::vector<DecodedPacket>> Decode(const std::filesystem::path& capture,
                                                   const std::vector<std::string>& fields,
                                                   std::string* error,
                                                   const std::vector<std::string>& options = {});
  // tshark's packet list and details of `capture` as text (-O pacewire,cuebell).
  std::optional<std::string> Details(const std::filesystem::path& capture, std::string* error);

 private:
  TsharkRun() = default;
  std::optional<std::string> Run(std::vector<std::string> arguments, std::string* error);

  std::string tshark_;
  std::filesystem::path folder_;
};

// The names of the dissector's expert warnings; as tshark fields they read 1
// on a packet that has the warning.
std::vector<std::string> ExpertNames();

}  // namespace dissector_test
