// A program started by the harness with pipes on its standard streams: lines
// written to its stdin; its stdout lines either each kept with its arrival time
// or handed one by one to a handler and forgotten (for programs that write far
// more than a harness should keep); the start of its stderr kept for failure
// reports. It may run inside a network namespace, and it can be paused,
// resumed or killed by signal. The process is always ended and reaped when the
// object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lab/timed_record.h"

namespace lab {

struct ProcessOptions {
  // Called on the reader thread with each stdout line, without its newline,
  // and the moment the harness read it. With a handler, output() stays empty.
  std::function<void(std::string_view line, Clock::time_point read_at)> on_line = nullptr;
  // How much of stderr is kept, from its start; the rest is read and dropped.
  size_t kept_error_bytes = 64 * 1024;
  // Runs the program inside this network namespace (as `ip netns add` named
  // it) through `ip netns exec`; the harness's own namespace is refused. Empty:
  // the harness's namespace.
  std::string netns = {};
  // "NAME=value" entries added to (or replacing those of) the environment the
  // program inherits from the harness: LD_PRELOAD and FAKETIME for a device
  // whose clock runs elsewhere, say.
  std::vector<std::string> environment = {};
};

class ChildProcess {
 public:
  // Starts argv[0] (an absolute path) with argv. The child is in a process
  // group of its own and is killed when the thread that started it ends (so a
  // harness that dies leaves nothing running); start it from a thread that
  // lives as long as the process should. Nothing, with `error` set, when the
  // process could not be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             std::string* error, ProcessOptions options = {});

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The program's process id (also its process group's); in a namespace, the
  // program's own, not that of the `ip` that started it.
  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the child's stdin; false once the child no
  // longer reads (or stdin was closed). Any thread; a write waits while the
  // child's pipe is full, and CloseInput waits for the write.
  bool WriteLine(std::string_view line);
  // Writes `data` as it is, with no newline added.
  bool WriteRaw(std::string_view data);
  // Ends the child's input: a program that reads stdin sees end of input.
  void CloseInput();

  // Every stdout line, without its newline, when no handler takes them. Closed
  // at end of output.
  const TimedRecord<std::string>& output() const { return output_; }
  // What the child wrote to stderr so far, up to the bytes the options keep.
  std::string ErrorOutput() const;

  // Sends `signal` (SIGSTOP, SIGCONT, SIGKILL...) to the child's process group,
  // the program and whatever it started. False once the child has been reaped.
  bool Signal(int signal);
  // Whether the child has not ended yet: running, or stopped by a signal.
  bool IsAlive();
  // The wait status (as waitpid reports it) once the child has ended, waiting
  // up to `timeout`; nothing if it is still running. Once it has ended, what it
  // wrote to its streams has been read.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // Asks the program to end: SIGTERM, and SIGCONT to its group so that a
  // stopped program can take it.
  void Terminate();
  // Asks the child to end, then insists: end of input, `grace` to exit, then
  // Terminate and `grace` again, then SIGKILL to its whole process group.
  // Returns the wait status.
  int Stop(std::chrono::milliseconds grace);
  // SIGKILL to the child's process group, then reaps it.
  void Kill();

  // Waits (briefly) for the end of the child's output and stops reading it;
  // after this, output() and ErrorOutput() are complete and no handler call is
  // running or will come. For a child that has ended.
  void FinishReading();

 private:
  explicit ChildProcess(ProcessOptions options) : options_(std::move(options)) {}
  void ReadStreams();
  void HandOver(std::string_view line, Clock::time_point read_at);
  void KeepErrors(std::string_view bytes);
  bool Reap(int flags);

  const ProcessOptions options_;
  pid_t pid_ = -1;
  // Written to from any thread (a page answering its module from the reader
  // thread), closed from the owner's: the mutex keeps a write and the close
  // apart.
  std::mutex input_mutex_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_read_fd_ = -1;  // wakes the reader when the harness stops reading
  int wake_write_fd_ = -1;
  std::optional<int> wait_status_;
  TimedRecord<std::string> output_;
  mutable std::mutex error_mutex_;
  std::string error_output_;
  std::thread reader_;
};

// Everything the process wrote so far, for failure messages: each kept stdout
// line with its arrival time relative to the first, then stderr.
std::string Transcript(const ChildProcess& process);

// Describes a wait status for messages: "exit 0", "signal 9".
std::string DescribeWaitStatus(int status);

// Runs argv to completion with no input, collecting stdout and stderr, inside
// the network namespace `netns` when one is named; the process is killed when
// it runs past `timeout`.
struct CommandResult {
  bool started = false;
  int wait_status = -1;  // as waitpid reports it
  std::string output;    // stdout lines, each with its newline
  std::string error;     // stderr, or why the command could not start
  bool succeeded() const;
};
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& netns = {});

// The absolute path of `program` from PATH and the usual system directories;
// empty when there is none.
std::string FindProgram(const std::string& program);

}  // namespace lab
