// The embedder programs' main: one module, whose page channel is stdio (the
// default) or WebSocket (--websocket), with the options of both.
#pragma once

#include <cstdint>

namespace host {

struct EmbedderProgram {
  const char* name;         // "pacewire-host"
  const char* description;  // one line for --help
  uint16_t default_websocket_port;
  const char* home_page;  // the example page "/" serves, in the web folder
};

// Runs the program around the module that pp::CreateModule makes.
int RunEmbedderProgram(int argc, char** argv, const EmbedderProgram& program);

}  // namespace host
