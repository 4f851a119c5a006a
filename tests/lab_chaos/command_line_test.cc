// pacewire-lab-chaos's choice of wire on its command line: the default, a
// choice by name, a refused name, and the program each wire needs.
#include "tools/lab_chaos/command_line.h"

#include <gtest/gtest.h>

namespace lab_chaos {
namespace {

const ProgramPaths kPrograms = {.pacewire_host = "/opt/pacewire-host",
                                .cuebell_host = "/opt/cuebell-host",
                                .tap_switch = "/opt/lab-tap-switch"};

TEST(LabChaosCommandLine, TheWireIsTheDefaultOrTheOneNamedAndTheReplayNamesIt) {
  const CommandLine plain = ParseCommandLine({}, kPrograms);
  ASSERT_TRUE(plain.runs());
  EXPECT_EQ(plain.options.run.wire, DefaultWire());
  EXPECT_EQ(plain.options.run.tap_switch_program, "/opt/lab-tap-switch");

  const CommandLine chosen = ParseCommandLine({"--wire", "nftables"}, kPrograms);
  ASSERT_TRUE(chosen.runs());
  EXPECT_EQ(chosen.options.run.wire, WireKind::kNftables);
  EXPECT_EQ(ReplayArguments(7, chosen.options),
            "--first-seed 7 --runs 1 --seconds 60 --wire nftables");
}

TEST(LabChaosCommandLine, RefusesAnUnknownWireAndASwitchNotGivenByAnAbsolutePath) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--wire", "bridge"}, "--wire must be tap-switch or nftables, not 'bridge'"},
      {{"--wire", "tap-switch", "--tap-switch", "lab-tap-switch"},
       "absolute paths: lab-tap-switch"},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.arguments, kPrograms);
    ASSERT_FALSE(line.runs()) << c.message;
    EXPECT_EQ(line.exit->status, tool_kit::kExitBadArgument);
    EXPECT_NE(line.exit->text.find(c.message), std::string::npos) << line.exit->text;
  }
  // The nftables wire starts no switch, so it needs none.
  EXPECT_TRUE(ParseCommandLine({"--wire", "nftables", "--tap-switch", "x"}, kPrograms).runs());
}

}  // namespace
}  // namespace lab_chaos
