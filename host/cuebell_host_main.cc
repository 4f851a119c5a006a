// cuebell-host: the event relay module with its page channel on stdio or WebSocket.
#include "cuebell/nacl_instance.h"
#include "host/embedder_program.h"

pp::Module* pp::CreateModule() {
  return new cuebell::NaClModule;
}

int main(int argc, char** argv) {
  return host::RunEmbedderProgram(
      argc, argv,
      {"cuebell-host", "Runs the Cuebell event relay module for one page at a time.", 55580,
       "events.html",
       {}});
}
