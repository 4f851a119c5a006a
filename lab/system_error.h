// The text of the last system call's failure, for the lab's error messages.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace lab {

// "what: <the text of errno>", read at the call.
inline std::string ErrnoMessage(std::string_view what) {
  const int error = errno;
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace lab
