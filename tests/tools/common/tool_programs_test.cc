// The tools (and the lab's switch) as programs: --help on stdout with status 0, and a bad
// argument refused with one line on stderr, "PROGRAM: ... (see --help)", and
// status 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lab/child_process.h"

namespace tool_kit {
namespace {

using lab::DescribeWaitStatus;

// Upper bound for each program run, so a program that hangs fails its case instead of stalling the
// suite.
constexpr std::chrono::milliseconds kProgramTimeout{20000};

struct Invocation {
  std::string program;
  std::vector<std::string> arguments;
};

// Maps the name to a path fixed at build time; any name other than the first four falls through to
// CUEBELL_EVENT_PATH. The path itself is argv[0], followed by the case's arguments.
lab::CommandResult RunProgram(const Invocation& invocation) {
  const std::string path = invocation.program == "lansim"             ? LANSIM_PATH
                           : invocation.program == "pacewire-chaos"   ? PACEWIRE_CHAOS_PATH
                           : invocation.program == "pacewire-monitor" ? PACEWIRE_MONITOR_PATH
                           : invocation.program == "lab-tap-switch"   ? LAB_TAP_SWITCH_PATH
                                                                      : CUEBELL_EVENT_PATH;
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), invocation.arguments.begin(), invocation.arguments.end());
  return lab::RunCommand(argv, kProgramTimeout);
}

std::string Shown(const Invocation& invocation) {
  std::string shown = invocation.program;
  for (const std::string& argument : invocation.arguments) shown += " '" + argument + "'";
  return shown;
}

TEST(ToolPrograms, RefuseBadArgumentsWithOneLineAndStatusTwo) {
  // Unknown options, options missing their value, values out of range or malformed, options given
  // together, and calls with nothing or too little given: every one must be refused the same way.
  const std::vector<Invocation> bad = {
      {"lansim", {"--bogus"}},
      {"lansim", {"--duration"}},
      {"lansim", {"--devices", "0"}},
      {"pacewire-chaos", {"--bogus"}},
      {"pacewire-chaos", {"--seeds", "0"}},
      {"pacewire-chaos", {"--seed", "3", "--seeds", "4"}},
      {"pacewire-monitor", {}},
      {"pacewire-monitor", {"127.0.0.1:0"}},
      {"pacewire-monitor", {"--listen", "nowhere", "127.0.0.1"}},
      {"pacewire-monitor", {"--off", "--duration", "1", "127.0.0.1"}},
      {"cuebell-event", {}},
      {"cuebell-event", {"send", "127.0.0.1", "no port"}},
      {"cuebell-event", {"listen", "99999"}},
      {"cuebell-event", {"listen", "0", "--count"}},
      {"lab-tap-switch", {}},
      {"lab-tap-switch", {"--netns", "x", "--seed", "-1"}},
  };
  for (const Invocation& invocation : bad) {
    const lab::CommandResult run = RunProgram(invocation);
    SCOPED_TRACE(Shown(invocation) + ": " + run.error);
    // Status 2 with stdout empty; stderr starting with the program's name and ": " and ending in "
    // (see --help)"; and exactly one newline, so the whole refusal is a single line.
    EXPECT_EQ(DescribeWaitStatus(run.wait_status), "exit 2");
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error.rfind(invocation.program + ": ", 0), 0u);
    EXPECT_TRUE(run.error.ends_with(" (see --help)\n"));
    EXPECT_EQ(std::count(run.error.begin(), run.error.end(), '\n'), 1);
  }
}

TEST(ToolPrograms, AnswerHelpOnStdoutWithStatusZero) {
  // Includes a subcommand's own help. Each run must exit 0 with "Usage: " and the program's name
  // on stdout, and nothing on stderr.
  for (const Invocation& invocation :
       {Invocation{"lansim", {"--help"}}, Invocation{"pacewire-chaos", {"--help"}},
        Invocation{"pacewire-monitor", {"--help"}}, Invocation{"cuebell-event", {"--help"}},
        Invocation{"cuebell-event", {"send", "--help"}},
        Invocation{"lab-tap-switch", {"--help"}}}) {
    const lab::CommandResult run = RunProgram(invocation);
    SCOPED_TRACE(Shown(invocation));
    EXPECT_EQ(DescribeWaitStatus(run.wait_status), "exit 0");
    EXPECT_NE(run.output.find("Usage: " + invocation.program), std::string::npos) << run.output;
    EXPECT_EQ(run.error, "");
  }
}

}  // namespace
}  // namespace tool_kit
