// cuebell-event send and listen as programs, over 127.0.0.1 only.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/child_process.h"
#include "tests/tools/tool_runs.h"

namespace tools_test {
namespace {

using lab::ChildProcess;
using lab::DescribeWaitStatus;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One event sent through the real programs, and the line listen must print for it after the sender
// and a space.
struct EventCase {
  std::string text;
  std::string line;  // what listen prints for it
  bool warns;        // send warns that it cut the text
};

TEST(CuebellEventLoopback, EachEventArrivesAsOneEscapedLine) {
  // A newline and a byte that is not valid UTF-8 become \xHH in upper-case hex and a backslash is
  // doubled, while valid UTF-8 passes through; 300 bytes arrive as 255, and send warns.
  const std::vector<EventCase> cases = {
      {"doorbell", "doorbell", false},
      {"caf\xe9 50% off", "caf\\xE9 50% off", false},
      {"two\nlines\\", "two\\x0Alines\\\\", false},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},
      {std::string(300, 'a'), std::string(255, 'a'), true},
  };
  std::string error;
  // Port 0 lets the system pick a free port; --count equal to the number of cases makes listen
  // exit by itself after the last one, and --source puts the sender first on each line.
  const auto listen = ChildProcess::Start({CUEBELL_EVENT_PATH, "listen", "0", "--bind", "127.0.0.1",
                                           "--source", "--count", std::to_string(cases.size())},
                                          &error);
  ASSERT_TRUE(listen) << error;
  // Sending can start only once the port listen was given is known.
  const auto port = ListeningPort(*listen, kProgramTimeout);
  ASSERT_TRUE(port) << listen->ErrorOutput();

  // Each event is a separate run of send that must exit 0, with nothing on stderr unless it cut
  // the text.
  for (const EventCase& event : cases) {
    const lab::CommandResult sent = lab::RunCommand(
        {CUEBELL_EVENT_PATH, "send", "127.0.0.1:" + std::to_string(*port), event.text},
        kProgramTimeout);
    EXPECT_EQ(DescribeWaitStatus(sent.wait_status), "exit 0") << sent.error;
    if (event.warns) {
      EXPECT_NE(sent.error.find("warning: the text is 300 bytes; sending its first 255"),
                std::string::npos)
          << sent.error;
    } else {
      EXPECT_EQ(sent.error, "");
    }
  }

  // The exit is awaited first, and FinishReading then lets OutputLines see all that listen wrote.
  const auto status = listen->WaitForExit(kProgramTimeout);
  ASSERT_TRUE(status) << "listen did not stop after its count; " << listen->ErrorOutput();
  EXPECT_EQ(DescribeWaitStatus(*status), "exit 0");
  listen->FinishReading();
  const std::vector<std::string> lines = OutputLines(*listen);
  ASSERT_EQ(lines.size(), cases.size());
  // Lines come in sending order; only the text after the first space is compared, so an escaped
  // event that itself holds spaces is still checked whole.
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t space = lines[i].find(' ');
    ASSERT_NE(space, std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].substr(0, 10), "127.0.0.1:") << "the sender comes first";
    EXPECT_EQ(lines[i].substr(space + 1), cases[i].line);
  }
}

TEST(CuebellEventLoopback, ListenEndsWithStatusZeroAfterItsDurationAndOnSigterm) {
  std::string error;
  // With no sender, a 0.3 s --duration must end listen by itself with status 0 and no output.
  const auto timed = ChildProcess::Start(
      {CUEBELL_EVENT_PATH, "listen", "0", "--bind", "127.0.0.1", "--duration", "0.3"}, &error);
  ASSERT_TRUE(timed) << error;
  const auto timed_status = timed->WaitForExit(kProgramTimeout);
  ASSERT_TRUE(timed_status) << "listen outlived its --duration";
  EXPECT_EQ(DescribeWaitStatus(*timed_status), "exit 0");
  timed->FinishReading();
  EXPECT_TRUE(OutputLines(*timed).empty());

  const auto endless =
      ChildProcess::Start({CUEBELL_EVENT_PATH, "listen", "0", "--bind", "127.0.0.1"}, &error);
  ASSERT_TRUE(endless) << error;
  // The port is awaited before the signal so SIGTERM reaches a listen that is already receiving.
  ASSERT_TRUE(ListeningPort(*endless, kProgramTimeout)) << endless->ErrorOutput();
  kill(endless->pid(), SIGTERM);
  const auto endless_status = endless->WaitForExit(kProgramTimeout);
  ASSERT_TRUE(endless_status) << "listen ignored SIGTERM";
  EXPECT_EQ(DescribeWaitStatus(*endless_status), "exit 0");
}

}  // namespace
}  // namespace tools_test
