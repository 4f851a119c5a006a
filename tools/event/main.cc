// cuebell-event: sends one event datagram, or prints the ones that arrive; see --help.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/printable_text.h"
#include "tools/common/stop_signals.h"
#include "tools/common/tool_exit.h"
#include "tools/common/udp_socket.h"
#include "tools/event/event_command_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using cuebell_event::kProgram;

// Cuts the text, resolves the host, opens a socket on any local address and a free port, and sends
// one datagram; the first failure returns whatever Fail gives.
int Send(const cuebell_event::SendOptions& options) {
  const std::string_view bytes = cuebell_event::EventBytes(options.text);
  // Only a warning; the cut text is still sent, so a 300-byte text sends 255 bytes.
  if (bytes.size() < options.text.size()) {
    std::fprintf(stderr,
                 "cuebell-event: warning: the text is %zu bytes; sending its first %zu (an event "
                 "carries at most %zu)\n",
                 options.text.size(), bytes.size(), cuebell_event::kMaxEventBytes);
  }
  std::string error;
  const auto address = tool_kit::ResolveIpv4(options.destination.host, &error);
  if (!address) return tool_kit::Fail(kProgram, error);
  const auto socket = tool_kit::UdpSocket::Open({"0.0.0.0", 0}, &error);
  if (!socket) return tool_kit::Fail(kProgram, error);
  // Only an address typed as a broadcast address gets broadcast; a name never does.
  if (tool_kit::IsIpv4Literal(options.destination.host) && tool_kit::IsBroadcastAddress(*address) &&
      !socket->AllowBroadcast(&error)) {
    return tool_kit::Fail(kProgram, error);
  }
  if (!socket->SendTo({*address, options.destination.port}, bytes, &error)) {
    return tool_kit::Fail(kProgram, error);
  }
  return 0;
}

int Listen(const cuebell_event::ListenOptions& options) {
  std::string error;
  const auto signals = tool_kit::StopSignals::Install(&error);
  if (!signals) return tool_kit::Fail(kProgram, error);
  const auto socket = tool_kit::UdpSocket::Open({options.bind_address, options.port}, &error);
  if (!socket) return tool_kit::Fail(kProgram, error);
  // local() shows the port actually bound, which matters when port 0 asked for a free one. stderr
  // is flushed so a watching process sees the line at once.
  std::fprintf(stderr, "cuebell-event: listening on %s\n", socket->local().ToString().c_str());
  std::fflush(stderr);

  // Fixed once at the start, so the duration counts from binding, not from the last datagram.
  const std::optional<Clock::time_point> deadline =
      options.duration ? std::optional(Clock::now() + *options.duration) : std::nullopt;
  uint64_t printed = 0;
  while (!options.count || printed < *options.count) {
    // With no deadline the wait is capped at a minute, and the loop then simply waits again.
    std::chrono::milliseconds wait{60000};
    if (deadline) {
      // Rounded up: with 0.4 ms left the wait is 1 ms, so only a deadline truly passed gives zero
      // or less and ends the loop.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) break;
      wait = std::min(wait, left);
    }
    const tool_kit::WaitOutcome outcome = tool_kit::WaitForInput(socket->fd(), *signals, wait);
    if (outcome == tool_kit::WaitOutcome::kStopRequested) break;
    if (outcome == tool_kit::WaitOutcome::kFailed)
      return tool_kit::Fail(kProgram, "waiting for datagrams failed");
    // Any other outcome goes back round to recheck the count and the deadline.
    if (outcome != tool_kit::WaitOutcome::kReadable) continue;
    // Drains every waiting datagram and stops early at --count. A Receive that returns no datagram
    // with an empty error means none is left.
    while (!options.count || printed < *options.count) {
      const auto datagram = socket->Receive(&error);
      if (!datagram) {
        if (!error.empty()) return tool_kit::Fail(kProgram, error);
        break;
      }
      std::string line;
      if (options.show_source) line = datagram->from.ToString() + " ";
      line += tool_kit::EscapeForLine(datagram->bytes);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      // Flushed after each line, so a reader on a pipe sees each event as it arrives.
      std::fflush(stdout);
      ++printed;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return tool_kit::RunTool(kProgram, cuebell_event::ParseCommandLine(arguments),
                           [](const cuebell_event::EventOptions& options) {
                             return options.command == cuebell_event::EventOptions::Command::kSend
                                        ? Send(options.send)
                                        : Listen(options.listen);
                           });
}
