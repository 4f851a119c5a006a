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
  // The environment a module needs to run on this clock, as NAME=VALUE.
  std::vector<std::string> Environment(const std::string& library) const;

 private:
  std::string path_;
};

}  // namespace lab_chaos
