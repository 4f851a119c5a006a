// The stdio page channel: one module instance whose page is standard input and
// output, one JSON value per line (see page_json.h).
//
// Each stdin line is one page message, handled in order on the platform's main
// thread; a line that is not JSON is reported on stderr with its number and
// skipped. Every value the instance posts becomes one stdout line, flushed at
// once. End of input, SIGINT or SIGTERM destroy the instance (its last log
// line is printed) and the program exits with status 0.
#pragma once

#include <cstddef>

#include "host/page_embed.h"

namespace host {

// A page message is a few hundred bytes; a line (or frame) longer than this is
// not one.
constexpr size_t kMaxPageMessageBytes = size_t{1} << 20;

// Runs the channel until the page ends; `program_name` prefixes stderr lines.
// Stop signals must be blocked already (BlockStopSignals). Returns the exit status.
int RunStdioChannel(const char* program_name, PageEmbed::Attributes attributes = {});

}  // namespace host
