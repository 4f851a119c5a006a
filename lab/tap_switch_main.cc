// lab-tap-switch: the lab's Ethernet switch on TAP devices, with faults; see --help.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lab/system_error.h"
#include "lab/tap_device.h"
#include "lab/tap_switch.h"
#include "lab/tap_switch_command_line.h"
#include "tools/common/stop_signals.h"
#include "tools/common/tool_exit.h"

namespace {

using lab::kTapSwitchProgram;

// Frames read from one device before the others get their turn.
constexpr int kFramesPerTurn = 64;
// A command line longer than this is refused.
constexpr size_t kMaxCommandBytes = 64 * 1024;
// Room for any frame a device hands over.
constexpr size_t kFrameBufferBytes = 65536;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The commands in `input` so far, each answered; keeps an unfinished line.
void RunCommands(std::string* input, lab::TapSwitch* tap_switch) {
  size_t end;
  while ((end = input->find('\n')) != std::string::npos) {
    Answer(tap_switch->Execute(std::string_view(*input).substr(0, end)));
    input->erase(0, end + 1);
  }
  if (input->size() > kMaxCommandBytes) {
    Answer("error: a command line of more than " + std::to_string(kMaxCommandBytes) + " bytes");
    input->clear();
  }
}

int Run(const lab::TapSwitchOptions& options) {
  std::string error;
  // Before any thread starts (the devices are made on threads), so that all
  // keep the stop signals blocked.
  const auto signals = tool_kit::StopSignals::Install(&error);
  if (!signals) return tool_kit::Fail(kTapSwitchProgram, error);

  // The first two watched descriptors are the stop signals and stdin; port k
  // is watched at 2 + k, and the mirror, if any, last.
  constexpr size_t kFirstPort = 2;
  std::vector<pollfd> watched = {{signals->fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  struct Closer {
    std::vector<pollfd>* watched;
    ~Closer() {
      for (size_t i = kFirstPort; i < watched->size(); ++i) {
        if ((*watched)[i].fd >= 0) close((*watched)[i].fd);
      }
    }
  } closer{&watched};
  for (const std::string& netns : options.netns) {
    const int fd = lab::OpenTapInsideNetns(netns, options.interface_name, &error);
    if (fd < 0) return tool_kit::Fail(kTapSwitchProgram, error);
    watched.push_back({fd, POLLIN, 0});
  }
  const size_t port_count = options.netns.size();
  const bool mirrored = !options.mirror_interface.empty();
  if (mirrored) {
    const int fd = lab::OpenTapInOwnNetns(options.mirror_interface, &error);
    if (fd < 0) return tool_kit::Fail(kTapSwitchProgram, error);
    watched.push_back({fd, POLLIN, 0});
  }
  lab::TapSwitch tap_switch(port_count, options.seed);
  Answer("ready");

  std::string input;
  std::string frame(kFrameBufferBytes, '\0');
  for (;;) {
    for (const lab::DueFrame& due : tap_switch.TakeDue(NowUs())) {
      const int fd = watched[kFirstPort + due.port].fd;
      if (fd < 0 || write(fd, due.bytes->data(), due.bytes->size()) < 0) {
        tap_switch.CountRefused(due.port);
      }
    }
    timespec wait{};
    const std::optional<int64_t> next_due_us = tap_switch.next_due_us();
    if (next_due_us) {
      const int64_t left_us = std::max<int64_t>(0, *next_due_us - NowUs());
      wait = {static_cast<time_t>(left_us / 1'000'000),
              static_cast<long>(left_us % 1'000'000) * 1000};
    }
    if (ppoll(watched.data(), watched.size(), next_due_us ? &wait : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return tool_kit::Fail(kTapSwitchProgram, lab::ErrnoMessage("ppoll"));
    }
    if (watched[0].revents != 0) return 0;  // a stop signal
    if (watched[1].revents != 0) {
      char bytes[4096];
      const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return 0;  // input ended
      if (got > 0) input.append(bytes, static_cast<size_t>(got));
      RunCommands(&input, &tap_switch);
    }
    if (mirrored && watched.back().revents != 0) {
      // What the mirror's own namespace sends out is no frame of the lab.
      pollfd& mirror = watched.back();
      while (read(mirror.fd, frame.data(), frame.size()) > 0) {
      }
      if (errno != EAGAIN && errno != EINTR) {
        close(mirror.fd);
        mirror.fd = -1;
      }
    }
    for (size_t port = 0; port < port_count; ++port) {
      pollfd& device = watched[kFirstPort + port];
      if (device.revents == 0) continue;
      for (int turn = 0; turn < kFramesPerTurn; ++turn) {
        const ssize_t got = read(device.fd, frame.data(), frame.size());
        if (got >= 0) {
          const std::string_view received(frame.data(), static_cast<size_t>(got));
          tap_switch.Receive(port, received, NowUs());
          if (mirrored) {
            [[maybe_unused]] const ssize_t shown =
                write(watched.back().fd, received.data(), received.size());
          }
          continue;
        }
        if (errno != EAGAIN && errno != EINTR) {
          // The device is gone (its namespace removed, say): the port goes quiet.
          std::fprintf(stderr, "%s: port %zu (%s): %s\n", kTapSwitchProgram, port,
                       options.netns[port].c_str(), lab::ErrnoMessage("read").c_str());
          close(device.fd);
          device.fd = -1;
        }
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return tool_kit::RunTool(kTapSwitchProgram, lab::ParseTapSwitchCommandLine(arguments), Run);
}
