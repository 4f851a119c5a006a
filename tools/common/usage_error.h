// A bad argument on a tool's command line. Its message says in one line what
// is wrong with the value; ForOption puts the option's name in front of it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tool_kit {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `parse` and gives what it returns; a UsageError it throws comes out
// with `option` in front: "--seed: seed 'x' is not ...". The parsers name the
// value and not the option, so that one parser serves several options.
template <typename Parse>
auto ForOption(std::string_view option, Parse parse) -> decltype(parse()) {
  try {
    return parse();
  } catch (const UsageError& error) {
    throw UsageError(std::string(option) + ": " + error.what());
  }
}

}  // namespace tool_kit
