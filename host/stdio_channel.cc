#include "host/stdio_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "host/page_embed.h"
#include "host/page_json.h"
#include "host/stop_signals.h"
#include "platform/posix/runtime.h"
#include "platform/pp.h"

namespace host {

namespace {

// Reads stdin line by line on its own thread and hands each line to
// `on_line`, with whether it was too long (then its text is dropped as it
// arrives rather than held in memory). A pipe wakes it up when the program
// stops before the input ends.
class StdinReader {
 public:
  StdinReader() {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  }
  ~StdinReader() {
    Stop();
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  template <typename OnLine, typename OnEnd>
  void Start(OnLine on_line, OnEnd on_end) {
    thread_ = std::thread([this, on_line, on_end] {
      std::string pending;
      bool too_long = false;  // the current line passed kMaxPageMessageBytes
      char buffer[4096];
      for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents) return;  // stopping
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t scan_from = pending.size();  // bytes before hold no newline
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = pending.find('\n', scan_from)) != std::string::npos) {
          on_line(too_long ? std::string() : pending.substr(0, newline), too_long);
          too_long = false;
          pending.erase(0, newline + 1);
          scan_from = 0;
        }
        if (pending.size() > kMaxPageMessageBytes) {
          too_long = true;
          pending.clear();
        }
      }
      if (!pending.empty() || too_long) on_line(too_long ? std::string() : pending, too_long);
      on_end();
    });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    if (wake_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] ssize_t ignored = write(wake_[1], &byte, 1);
    }
    thread_.join();
  }

 private:
  int wake_[2];
  std::thread thread_;
};

void WriteLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int RunStdioChannel(const char* program_name, PageEmbed::Attributes attributes) {
  posix::Runtime runtime;
  const std::unique_ptr<pp::Module> module(pp::CreateModule());
  PageEmbed embed(runtime, *module, std::move(attributes));
  embed.Open([](const pp::Var& value) { WriteLine(FormatPageValue(value)); });

  const auto end_embed = [&] { embed.Close([&] { runtime.QuitMainLoop(); }); };

  StdinReader reader;
  int line_number = 0;  // only the reader's thread counts
  reader.Start(
      [&](const std::string& line, bool too_long) {
        const int number = ++line_number;
        if (too_long) {
          // On the main loop, so that the reports keep the order of the lines.
          runtime.main_loop().PostWork(pp::CompletionCallback([program_name, number](int32_t) {
            std::fprintf(stderr, "%s: line %d: longer than %zu bytes, skipped\n", program_name,
                         number, kMaxPageMessageBytes);
          }));
          return;
        }
        embed.Deliver(line, [program_name, number](const std::string& reason) {
          std::fprintf(stderr, "%s: line %d: %s, skipped\n", program_name, number, reason.c_str());
        });
      },
      end_embed);
  StopSignalWatcher signals(end_embed);

  runtime.RunMainLoop();
  reader.Stop();
  return 0;
}

}  // namespace host
