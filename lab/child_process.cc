#include "lab/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "lab/netns_entry.h"
#include "lab/system_error.h"

namespace lab {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The harness's environment with `entries` ("NAME=value") added, each
// replacing an inherited entry of the same name.
std::vector<std::string> WithEntries(const std::vector<std::string>& entries) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> environment;
  for (char** inherited = environ; *inherited != nullptr; ++inherited) {
    const std::string entry = *inherited;
    const bool replaced =
        std::any_of(entries.begin(), entries.end(),
                    [&](const std::string& added) { return name_of(added) == name_of(entry); });
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), entries.begin(), entries.end());
  return environment;
}

}  // namespace

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string Transcript(const ChildProcess& process) {
  std::string text;
  const auto lines = process.output().Snapshot();
  for (const auto& line : lines) {
    const auto since_first =
        std::chrono::duration_cast<std::chrono::milliseconds>(line.at - lines.front().at);
    text += "  +" + std::to_string(since_first.count()) + " ms " + line.value + "\n";
  }
  const std::string errors = process.ErrorOutput();
  if (!errors.empty()) text += "  stderr:\n" + errors;
  return text;
}

std::string FindProgram(const std::string& program) {
  std::string path;
  if (const char* env = std::getenv("PATH")) path = env;
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream directories(path);
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    if (directory.empty()) continue;
    const std::string candidate = directory + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool CommandResult::succeeded() const {
  return started && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  std::string* error, ProcessOptions options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    *error = "the program must be given by its absolute path";
    return nullptr;
  }
  std::vector<std::string> command;
  if (!options.netns.empty()) {
    if (!IsOtherNetns(options.netns, error)) return nullptr;
    const std::string ip = FindProgram("ip");
    if (ip.empty()) {
      *error = "no `ip` program (iproute2) to enter " + options.netns + " with";
      return nullptr;
    }
    // `ip netns exec` enters the namespace and then execs the program itself:
    // the pid stays the program's.
    command = {ip, "netns", "exec", options.netns};
  }
  command.insert(command.end(), argv.begin(), argv.end());

  // Everything the child uses is made before fork: between fork and exec it
  // only makes async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> environment = WithEntries(options.environment);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pair : {in, out, err, wake}) {
      CloseFd(pair[0]);
      CloseFd(pair[1]);
    }
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(wake, O_CLOEXEC) != 0) {
    *error = ErrnoMessage("pipe");
    close_all();
    return nullptr;
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = ErrnoMessage("fork");
    close_all();
    return nullptr;
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the harness is already gone
    // dup2 clears close-on-exec on the copies; every other descriptor of ours
    // is close-on-exec.
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0) {
      _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(args[0], args.data(), env.data());
    static const char kExecFailed[] = "exec failed\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, kExecFailed, sizeof kExecFailed - 1);
    _exit(127);
  }

  setpgid(pid, pid);  // also here, so the group exists before Start returns
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);

  std::unique_ptr<ChildProcess> child(new ChildProcess(std::move(options)));
  child->pid_ = pid;
  child->stdin_fd_ = in[1];
  child->stdout_fd_ = out[0];
  child->stderr_fd_ = err[0];
  child->wake_read_fd_ = wake[0];
  child->wake_write_fd_ = wake[1];
  child->reader_ = std::thread([raw = child.get()] { raw->ReadStreams(); });
  return child;
}

ChildProcess::~ChildProcess() {
  Kill();
  FinishReading();
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(wake_read_fd_);
  CloseFd(wake_write_fd_);
}

void ChildProcess::HandOver(std::string_view line, Clock::time_point read_at) {
  if (options_.on_line) {
    options_.on_line(line, read_at);
  } else {
    output_.Add(std::string(line));
  }
}

void ChildProcess::KeepErrors(std::string_view bytes) {
  std::lock_guard lock(error_mutex_);
  const size_t room =
      options_.kept_error_bytes - std::min(options_.kept_error_bytes, error_output_.size());
  error_output_.append(bytes.substr(0, room));
}

void ChildProcess::ReadStreams() {
  std::string pending;  // stdout after its last complete line
  std::vector<char> buffer(64 * 1024);

  // Hands over every complete line in `pending`; at the end, the unfinished one too.
  auto hand_over = [&](Clock::time_point at, bool at_end) {
    size_t start = 0;
    for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      HandOver(std::string_view(pending).substr(start, newline - start), at);
    }
    pending.erase(0, start);
    if (at_end && !pending.empty()) {
      HandOver(pending, at);
      pending.clear();
    }
  };
  // Reads what is there without blocking; false at end of stream.
  auto drain = [&](int fd) {
    for (;;) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        const std::string_view bytes(buffer.data(), static_cast<size_t>(n));
        if (fd == stdout_fd_) {
          pending.append(bytes);
          hand_over(Clock::now(), false);
        } else {
          KeepErrors(bytes);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  };

  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? stdout_fd_ : -1, POLLIN, 0},
                     {err_open ? stderr_fd_ : -1, POLLIN, 0},
                     {wake_read_fd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) out_open = drain(stdout_fd_);
    if (fds[1].revents != 0) err_open = drain(stderr_fd_);
    if (fds[2].revents != 0) {
      // Asked to stop: take what the pipes still hold and end.
      if (out_open) drain(stdout_fd_);
      if (err_open) drain(stderr_fd_);
      break;
    }
  }
  hand_over(Clock::now(), true);
  output_.Close();
}

void ChildProcess::FinishReading() {
  if (!reader_.joinable()) return;
  // The streams end when the process (and anything that inherited them) has
  // ended; a descendant that keeps them open must not hold the harness up.
  output_.WaitUntil([](const auto&) { return false; }, std::chrono::seconds(1));
  const char byte = 0;
  [[maybe_unused]] ssize_t ignored = write(wake_write_fd_, &byte, 1);
  reader_.join();
}

bool ChildProcess::WriteLine(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  return WriteRaw(data);
}

bool ChildProcess::WriteRaw(std::string_view data) {
  std::lock_guard lock(input_mutex_);
  if (stdin_fd_ < 0) return false;
  // A child that stopped reading makes write fail with EPIPE; the SIGPIPE that
  // comes with it is blocked on this thread and taken off again.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool ok = true;
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(stdin_fd_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE) {
        const timespec no_wait{};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
      }
      break;
    }
    written += static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void ChildProcess::CloseInput() {
  std::lock_guard lock(input_mutex_);
  CloseFd(stdin_fd_);
}

std::string ChildProcess::ErrorOutput() const {
  std::lock_guard lock(error_mutex_);
  return error_output_;
}

bool ChildProcess::Reap(int flags) {
  if (wait_status_) return true;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &status, flags);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    wait_status_ = status;
    return true;
  }
  if (result < 0) wait_status_ = -1;  // not our child any more: nothing left to wait for
  return wait_status_.has_value();
}

bool ChildProcess::Signal(int signal) {
  // Until it is reaped the pid cannot be anyone else's, even once it has ended.
  if (pid_ <= 0 || wait_status_) return false;
  const bool group_signalled = kill(-pid_, signal) == 0;
  // The program itself too, in case it has left its group.
  const bool program_signalled = kill(pid_, signal) == 0;
  return group_signalled || program_signalled;
}

bool ChildProcess::IsAlive() {
  return !Reap(WNOHANG);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!Reap(WNOHANG)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What the program wrote just before it ended may still be in the pipes:
  // let the reader take it, so that output and errors read after this call
  // are whole (a descendant that keeps the streams open holds this up for a
  // second at most).
  output_.WaitUntil([](const auto&) { return false; }, std::chrono::seconds(1));
  return wait_status_;
}

void ChildProcess::Terminate() {
  if (pid_ <= 0 || wait_status_) return;
  kill(pid_, SIGTERM);
  Signal(SIGCONT);
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  CloseInput();
  if (WaitForExit(grace)) return *wait_status_;
  Terminate();
  if (WaitForExit(grace)) return *wait_status_;
  Kill();
  return *wait_status_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || wait_status_) return;
  Signal(SIGKILL);
  Reap(0);
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& netns) {
  CommandResult result;
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(argv, &result.error, {.netns = netns});
  if (!child) return result;
  result.started = true;
  child->CloseInput();
  if (!child->WaitForExit(timeout)) {
    child->Kill();
    result.error = "killed after running longer than " + std::to_string(timeout.count()) + " ms\n";
  }
  child->FinishReading();
  result.wait_status = *child->WaitForExit(std::chrono::milliseconds(0));
  for (const auto& line : child->output().Snapshot()) result.output += line.value + "\n";
  result.error += child->ErrorOutput();
  return result;
}

}  // namespace lab
