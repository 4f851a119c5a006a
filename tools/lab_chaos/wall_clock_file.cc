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

std::vector<std::string> WallClockFile::Environment(const std::string& library) const {
  // The preloaded library comes before a sanitizer's runtime, which the
  // address sanitizer would otherwise refuse.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + path_, "FAKETIME_NO_CACHE=1",
          "FAKETIME_DONT_FAKE_MONOTONIC=1",
          "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
              (asan != nullptr && *asan != 0 ? ":" : "") + "verify_asan_link_order=0"};
}

}  // namespace lab_chaos
