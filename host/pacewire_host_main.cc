// pacewire-host: the play-time module with its page channel on stdio or WebSocket.
#include "host/embedder_program.h"
#include "pacewire/nacl_instance.h"
#include "pacewire/play_time_clock.h"

// The module that the page channels use to create one instance per page; the stdio channel takes
// ownership of it.
pp::Module* pp::CreateModule() {
  return new pacewire::NaClModule;
}

// 47480 is the default --websocket port; the final true keeps --play-time-clock on for every
// WebSocket page.
int main(int argc, char** argv) {
  return host::RunEmbedderProgram(
      argc, argv,
      {"pacewire-host",
       "Runs the Pacewire play-time module for one page at a time.",
       47480,
       "player.html",
       {{"--play-time-clock", pacewire::kPlayTimeClockAttribute, pacewire::kPlayTimeClockOn,
         "Add \"PLAYTIME_CLOCK\" to each play-time message: the wall-clock time (Unix ms, "
         "microsecond fraction) at which the told position held; always on with --websocket",
         true}}});
}
