// pacewire-host: the play-time module with its page channel on stdio or WebSocket.
#include "host/embedder_program.h"
#include "pacewire/nacl_instance.h"

pp::Module* pp::CreateModule() {
  return new pacewire::NaClModule;
}

int main(int argc, char** argv) {
  return host::RunEmbedderProgram(
      argc, argv,
      {"pacewire-host", "Runs the Pacewire play-time module for one page at a time.", 47480,
       "player.html"});
}
