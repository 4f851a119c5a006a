// The lab's child process: piped streams, lines kept or handed over, the end
// of a process asked for, insisted on, or brought about by signal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lab/child_process.h"
#include "tests/lab/lab_for_test.h"

namespace lab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The state letter in /proc/PID/stat: 'T' while stopped by a signal.
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  const size_t name_end = text.rfind(')');  // the program name may hold spaces
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

TEST(ChildProcess, RecordsEveryOutputLineItsErrorsAndItsExitStatus) {
  std::string error;
  auto child = ChildProcess::Start({Program("sh"), "-c",
                                    "read line; printf 'got %s\\nsecond\\nno newline' \"$line\"; "
                                    "echo trouble >&2; exit 3"},
                                   &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(child->WriteLine("first"));
  ASSERT_TRUE(child->WaitForExit(seconds(10)));
  child->FinishReading();

  std::vector<std::string> lines;
  for (const auto& line : child->output().Snapshot()) lines.push_back(line.value);
  EXPECT_EQ(lines, (std::vector<std::string>{"got first", "second", "no newline"}));
  EXPECT_EQ(child->ErrorOutput(), "trouble\n");
  EXPECT_EQ(DescribeWaitStatus(*child->WaitForExit(milliseconds(0))), "exit 3");
  EXPECT_TRUE(child->output().closed());
}

TEST(ChildProcess, WritingToAChildThatHasEndedFailsQuietly) {
  std::string error;
  auto child = ChildProcess::Start({Program("true")}, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(child->WaitForExit(seconds(10)));
  // The pipe has no reader any more: the write fails instead of the harness
  // dying of SIGPIPE.
  EXPECT_FALSE(child->WriteLine("anyone there?"));
  EXPECT_FALSE(child->WriteLine("still nobody"));
}

TEST(ChildProcess, StopInsistsUntilAChildThatIgnoresItsInputAndSigtermEnds) {
  std::string error;
  auto child =
      ChildProcess::Start({Program("sh"), "-c", "trap '' TERM; echo ready; sleep 60"}, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(
      child->output().WaitFor([](const std::string& l) { return l == "ready"; }, seconds(10)));
  EXPECT_EQ(DescribeWaitStatus(child->Stop(milliseconds(200))), "signal 9");
  // Its own child, the sleep, went with it: the output ends.
  child->FinishReading();
  EXPECT_TRUE(child->output().closed());
}

TEST(RunCommand, ReportsAProgramThatCannotStart) {
  const CommandResult result = RunCommand({"/nonexistent/program"}, seconds(10));
  EXPECT_FALSE(result.succeeded());
  EXPECT_NE(result.error.find("exec failed"), std::string::npos) << result.error;
}

TEST(ChildProcess, HandsEachLineToItsHandlerAndKeepsOnlyTheStartOfStderr) {
  struct Line {
    std::string text;
    Clock::time_point read_at;
  };
  std::vector<Line> lines;  // filled on the reader thread until FinishReading
  const Clock::time_point started = Clock::now();
  std::string error;
  // Far more stderr than is kept: the rest must still be read, or the child
  // would block on a full pipe and never end.
  auto child = ChildProcess::Start(
      {Program("sh"), "-c",
       "echo first; printf 'second\\nno newline'; head -c 200000 /dev/zero | tr '\\0' x >&2"},
      &error,
      {.on_line =
           [&](std::string_view line, Clock::time_point read_at) {
             lines.push_back({std::string(line), read_at});
           },
       .kept_error_bytes = 1000});
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(child->WaitForExit(seconds(10)));
  child->FinishReading();

  std::vector<std::string> texts;
  for (const Line& line : lines) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "no newline"}));
  for (size_t k = 0; k < lines.size(); ++k) {
    EXPECT_GE(lines[k].read_at, k == 0 ? started : lines[k - 1].read_at) << texts[k];
  }
  EXPECT_EQ(child->output().size(), 0u) << "lines a handler took are not kept as well";
  EXPECT_TRUE(child->output().closed());
  EXPECT_EQ(child->ErrorOutput(), std::string(1000, 'x'));
}

TEST(ChildProcess, IsPausedResumedAndKilledByTheSignalsItIsSent) {
  std::string error;
  auto child = ChildProcess::Start({Program("sh"), "-c", "echo ready; exec sleep 60"}, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(
      child->output().WaitFor([](const std::string& l) { return l == "ready"; }, seconds(10)));
  const pid_t pid = child->pid();

  ASSERT_TRUE(child->Signal(SIGSTOP));
  EXPECT_TRUE(PollUntil([&] { return StateOf(pid) == 'T'; }, seconds(10)));
  EXPECT_TRUE(child->IsAlive()) << "a stopped process has not ended";
  ASSERT_TRUE(child->Signal(SIGCONT));
  EXPECT_TRUE(PollUntil([&] { return StateOf(pid) != 'T'; }, seconds(10)));
  EXPECT_TRUE(child->IsAlive());

  ASSERT_TRUE(child->Signal(SIGKILL));
  const std::optional<int> status = child->WaitForExit(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(DescribeWaitStatus(*status), "signal 9");
  EXPECT_FALSE(child->IsAlive());
  EXPECT_FALSE(child->Signal(SIGCONT)) << "once reaped, the pid may be another process's";
}

TEST(ChildProcess, StopWakesAStoppedChildSoThatItCanEndAsItChooses) {
  std::string error;
  // Ends on SIGTERM through its own handler, which cannot run while stopped.
  // It spins on a builtin rather than sleeping: a shell that starts a command
  // waits for it uninterruptibly until it has started, and a stop that comes
  // in between would leave the shell in that wait rather than stopped.
  auto child = ChildProcess::Start(
      {Program("sh"), "-c", "trap 'exit 5' TERM; echo ready; while :; do :; done"}, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(
      child->output().WaitFor([](const std::string& l) { return l == "ready"; }, seconds(10)));
  ASSERT_TRUE(child->Signal(SIGSTOP));
  ASSERT_TRUE(PollUntil([&] { return StateOf(child->pid()) == 'T'; }, seconds(10)));

  EXPECT_EQ(DescribeWaitStatus(child->Stop(seconds(1))), "exit 5");
}

}  // namespace
}  // namespace lab
