// The embedder programs' main: one module instance whose page channel is
// standard input and output, one JSON value per line (see page_json.h).
//
// Each stdin line is one page message, handled in order on the platform's main
// thread; a line that is not JSON is reported on stderr with its number and
// skipped. Every value the instance posts becomes one stdout line, flushed at
// once. End of input, SIGINT or SIGTERM destroy the instance (its last log
// line is printed) and the program exits with status 0.
#pragma once

#include <vector>

namespace host {

// A command-line flag that gives the embed one attribute, as an attribute of
// the page's embed element would; the instance's Init receives it.
struct AttributeFlag {
  const char* flag;       // "--play-time-clock"
  const char* attribute;  // "playtime-clock"
  const char* value;      // "on"
  const char* help;       // one line for --help
};

struct EmbedderProgram {
  const char* name;         // "pacewire-host"
  const char* description;  // one line for --help
  std::vector<AttributeFlag> attribute_flags;
};

// Runs the program around the module that pp::CreateModule makes.
int RunStdioEmbedder(int argc, char** argv, const EmbedderProgram& program);

}  // namespace host
