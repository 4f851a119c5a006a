// A device's wall clock, offset from the machine's by the clock library
// preloaded into its module (faketime): the offset lives in a file the library
// reads on every clock read, so the harness can step the clock of a running
// process. Only the wall clock moves; the monotonic clock, which the module's
// timers use, stays the machine's, as it does on a device whose time is set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lab_chaos {

class WallClockFile {
 public:
  // The preload library, or empty when this machine has none.
  static std::string FindLibrary();

  explicit WallClockFile(std::string path) : path_(std::move(path)) {}
  // Sets the offset (whole seconds are kept); false when the file cannot be written.
  bool Set(int64_t offset_ms);
  // The environment a module needs to run on this clock, as NAME=VALUE, with
  // `suppressions` (see WriteSuppressions) for a ThreadSanitizer build.
  std::vector<std::string> Environment(const std::string& library,
                                       const std::string& suppressions) const;

  // Writes to `path` what ThreadSanitizer must not report: the library's own
  // races (it re-reads its offset file into one static buffer from every
  // thread that reads the clock), none of the module's.
  static bool WriteSuppressions(const std::string& path);

 private:
  std::string path_;
};

}  // namespace lab_chaos
