#include "tools/lab_chaos/wall_clock_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace lab_chaos {

std::string WallClockFile::FindLibrary() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/faketime/libfaketime.so.1"}) {
    if (access(path, R_OK) == 0) return path;
  }
  return {};
}

bool WallClockFile::Set(int64_t offset_ms) {
  // Written aside and renamed into place, so that a clock read never meets
  // half a file.
  const std::string temporary = path_ + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << (offset_ms < 0 ? "-" : "+") << (offset_ms < 0 ? -offset_ms : offset_ms) / 1000 << "\n";
    if (!file) return false;
  }
  return std::rename(temporary.c_str(), path_.c_str()) == 0;
}

namespace {

// NAME=VALUE with `addition` after what the harness's own VALUE holds.
std::string Extended(const char* name, const std::string& addition) {
  const char* value = std::getenv(name);
  const std::string before = value != nullptr ? value : "";
  return std::string(name) + "=" + before + (before.empty() ? "" : ":") + addition;
}

}  // namespace

std::vector<std::string> WallClockFile::Environment(const std::string& library,
                                                    const std::string& suppressions) const {
  return {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + path_, "FAKETIME_NO_CACHE=1",
          "FAKETIME_DONT_FAKE_MONOTONIC=1",
          // The preloaded library comes before a sanitizer's runtime, which
          // AddressSanitizer would otherwise refuse.
          Extended("ASAN_OPTIONS", "verify_asan_link_order=0"),
          Extended("TSAN_OPTIONS", "suppressions=" + suppressions)};
}

bool WallClockFile::WriteSuppressions(const std::string& path) {
  std::ofstream file(path, std::ios::trunc);
  file << "race:libfaketime.so.1\nrace:read_config_file\n";
  return static_cast<bool>(file);
}

}  // namespace lab_chaos
