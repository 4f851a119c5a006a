// cuebell-event's command line: what it accepts, and a one-line error with
// exit status 2 for what it does not.
#include "tools/event/event_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cuebell_event {
namespace {

using std::chrono::milliseconds;

// The host may be a name as well as an IPv4 address; the text goes through as given, and an empty
// one is still accepted.
TEST(EventCommandLine, SendTakesAnAddressOrNameAndAnyTextEvenAnEmptyOne) {
  struct Case {
    std::string destination;
    std::string text;
    tool_kit::HostAndPort parsed;
  };
  for (const Case& c : {Case{"127.0.0.1:55555", "doorbell", {"127.0.0.1", 55555}},
                        Case{"tv-lobby:6000", "", {"tv-lobby", 6000}}}) {
    const CommandLine line = ParseCommandLine({"send", c.destination, c.text});
    // The streamed message is built only when the assertion fails, so exit is read only when
    // runs() is false and holds the refusal.
    ASSERT_TRUE(line.runs()) << line.exit->text;
    ASSERT_EQ(line.options.command, EventOptions::Command::kSend);
    EXPECT_EQ(line.options.send.destination, c.parsed);
    EXPECT_EQ(line.options.send.text, c.text);
  }
}

TEST(EventCommandLine, ListenDefaultsToEveryAddressWithoutLimits) {
  const CommandLine line = ParseCommandLine({"listen", "0"});
  ASSERT_TRUE(line.runs()) << line.exit->text;
  ASSERT_EQ(line.options.command, EventOptions::Command::kListen);
  EXPECT_EQ(line.options.listen.port, 0);
  EXPECT_EQ(line.options.listen.bind_address, "0.0.0.0");
  EXPECT_FALSE(line.options.listen.count);
  EXPECT_FALSE(line.options.listen.duration);
  EXPECT_FALSE(line.options.listen.show_source);
}

// --duration takes seconds with a fraction, so 1.5 becomes 1500 ms; --count must be at least 1,
// since 0 is refused below.
TEST(EventCommandLine, ListenTakesItsOptions) {
  const CommandLine line = ParseCommandLine(
      {"listen", "55555", "--count", "3", "--duration", "1.5", "--bind", "127.0.0.1", "--source"});
  ASSERT_TRUE(line.runs()) << line.exit->text;
  ASSERT_EQ(line.options.command, EventOptions::Command::kListen);
  EXPECT_EQ(line.options.listen.port, 55555);
  EXPECT_EQ(line.options.listen.count, 3u);
  EXPECT_EQ(line.options.listen.duration, milliseconds(1500));
  EXPECT_EQ(line.options.listen.bind_address, "127.0.0.1");
  EXPECT_TRUE(line.options.listen.show_source);
}

// Help stops the parse with status 0 instead of running; the top help names the listen command,
// and listen's own help names --count and documents the \xHH escaping it prints.
TEST(EventCommandLine, HelpOfEachCommandExitsWithZero) {
  const CommandLine top = ParseCommandLine({"--help"});
  ASSERT_FALSE(top.runs());
  EXPECT_EQ(top.exit->status, 0);
  EXPECT_NE(top.exit->text.find("listen"), std::string::npos);

  const CommandLine listen = ParseCommandLine({"listen", "--help"});
  ASSERT_FALSE(listen.runs());
  EXPECT_EQ(listen.exit->status, 0);
  EXPECT_NE(listen.exit->text.find("--count"), std::string::npos);
  EXPECT_NE(listen.exit->text.find("\\xHH"), std::string::npos) << "the escaping is documented";
}

class EventCommandLineRefuses : public testing::TestWithParam<std::vector<std::string>> {};

// Each parameter is an argument list that must not run, and must leave status 2 with a non-empty
// message.
TEST_P(EventCommandLineRefuses, WithExitStatusTwo) {
  const CommandLine line = ParseCommandLine(GetParam());
  ASSERT_FALSE(line.runs());
  EXPECT_EQ(line.exit->status, 2);
  EXPECT_FALSE(line.exit->text.empty());
}

// Refused: no command, an unknown command, send with missing or extra arguments, a destination
// port that is missing, 0, above 65535 or not a number, an empty host, an IPv6 form, listen
// without a port or with a negative or non-numeric one, a count or duration of zero or not a
// number, a host name for --bind, and an unknown option.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, EventCommandLineRefuses,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"shout", "x"},
                    std::vector<std::string>{"send"},
                    std::vector<std::string>{"send", "127.0.0.1:5000"},
                    std::vector<std::string>{"send", "127.0.0.1", "no port"},
                    std::vector<std::string>{"send", "127.0.0.1:0", "x"},
                    std::vector<std::string>{"send", "127.0.0.1:65536", "x"},
                    std::vector<std::string>{"send", "127.0.0.1:5x", "x"},
                    std::vector<std::string>{"send", ":5000", "x"},
                    std::vector<std::string>{"send", "::1:5000", "x"},
                    std::vector<std::string>{"send", "127.0.0.1:5000", "a", "b"},
                    std::vector<std::string>{"listen"}, std::vector<std::string>{"listen", "-1"},
                    std::vector<std::string>{"listen", "port"},
                    std::vector<std::string>{"listen", "5000", "--count", "0"},
                    std::vector<std::string>{"listen", "5000", "--count", "many"},
                    std::vector<std::string>{"listen", "5000", "--duration", "0"},
                    std::vector<std::string>{"listen", "5000", "--duration", "nan"},
                    std::vector<std::string>{"listen", "5000", "--bind", "localhost"},
                    std::vector<std::string>{"listen", "5000", "--loud"}));

// EventBytes cuts at 255 bytes, counting bytes and not characters, and leaves shorter text, the
// empty string included, as it is.
TEST(EventBytes, KeepsAtMost255BytesEvenInsideACharacter) {
  const std::string exactly(255, 'a');
  EXPECT_EQ(EventBytes(exactly), exactly);
  EXPECT_EQ(EventBytes(exactly + "b"), exactly);
  // 254 ASCII bytes and a two-byte character: only its first byte fits.
  const std::string split = std::string(254, 'a') + "\xc3\xa9";
  EXPECT_EQ(EventBytes(split), std::string(254, 'a') + "\xc3");
  EXPECT_EQ(EventBytes(""), "");
}

}  // namespace
}  // namespace cuebell_event
