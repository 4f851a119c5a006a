// The embedder programs' main: one module, whose page channel is stdio (the
// default) or WebSocket (--websocket), with the options of both.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

// A command-line flag that gives the embed one attribute, as an attribute of
// the page's embed element would; the instance's Init receives it.
struct AttributeFlag {
  const char* flag;       // "--play-time-clock"
  const char* attribute;  // "playtime-clock"
  const char* value;      // "on"
  const char* help;       // one line for --help
  // Given to every page of the WebSocket page channel, flag or not: a browser
  // page ignores a key it does not know. The stdio channel needs the flag.
  bool always_on_websocket = false;
};

struct EmbedderProgram {
  const char* name;         // "pacewire-host"
  const char* description;  // one line for --help
  uint16_t default_websocket_port;
  const char* home_page;  // the example page "/" serves, in the web folder
  std::vector<AttributeFlag> attribute_flags;
};

// Runs the program around the module that pp::CreateModule makes.
int RunEmbedderProgram(int argc, char** argv, const EmbedderProgram& program);

}  // namespace host
