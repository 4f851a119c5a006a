// The lab's TAP switch without devices or clock: where frames go, what each
// fault does to them and when, that a seed replays, and its command lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "lab/tap_switch.h"
#include "lab/tap_switch_command_line.h"

namespace lab {
namespace {

using testing::HasSubstr;

constexpr char kBroadcast[] = "\xff\xff\xff\xff\xff\xff";

// A MAC address of a device of the lab: unicast, locally administered.
std::string Mac(int device) {
  // Every address differs only in its last byte, the device number, so the number must fit in one
  // char; Mac(0) and Mac(1) are distinct sources the switch can learn.
  return std::string("\x02\x00\x00\x00\x00", 5) + static_cast<char>(device);
}

// An Ethernet frame of `bytes` bytes in all; `tag` tells frames apart.
std::string Frame(const std::string& to, const std::string& from, char tag, size_t bytes = 60) {
  // Destination, source and a two-byte type make a 14-byte header; resize pads the rest with
  // `tag`. The tag ends up as the last byte, which Drain reads back, only when `bytes` exceeds 14.
  // A smaller size cuts the header short.
  std::string frame = to + from + "\x08\x00";
  frame.resize(bytes, tag);
  return frame;
}

// One frame as it leaves the switch: the port it goes out on, its tag, and the due time at which
// Drain took it.
struct Arrival {
  size_t port;
  char tag;
  int64_t at_us;
  bool operator==(const Arrival&) const = default;
};

// Everything due up to `until_us`, taken at each due time in turn.
std::vector<Arrival> Drain(TapSwitch& tap_switch, int64_t until_us = 1'000'000'000) {
  std::vector<Arrival> arrivals;
  // The earliest due time is read again on each pass, and the loop stops when none is left or it
  // lies past `until_us`. Frames are taken in due-time order, so arrival times never decrease.
  // at_us is the due time, not the time the frame was received.
  while (tap_switch.next_due_us() && *tap_switch.next_due_us() <= until_us) {
    const int64_t now_us = *tap_switch.next_due_us();
    for (const DueFrame& due : tap_switch.TakeDue(now_us)) {
      arrivals.push_back({due.port, due.bytes->back(), now_us});
    }
  }
  return arrivals;
}

void Apply(TapSwitch& tap_switch, const std::string& command) {
  // A failed ASSERT here ends only this helper, not the test that called it; the streamed command
  // names the line the switch refused.
  ASSERT_EQ(tap_switch.Execute(command), "ok") << command;
}

TEST(TapSwitch, FloodsBroadcastsAndSendsKnownUnicastToItsPortAlone) {
  // Three ports and seed 1; with no fault set, every frame is due at the time it was received.
  TapSwitch tap_switch(3, 1);
  // The broadcast is flooded to every port but the one it came in on, and the switch learns that
  // Mac(0) sits on port 0.
  tap_switch.Receive(0, Frame(kBroadcast, Mac(0), 'b'), 0);
  EXPECT_THAT(Drain(tap_switch),
              testing::UnorderedElementsAre(Arrival{1, 'b', 0}, Arrival{2, 'b', 0}));
  // Port 0's address is known now; port 1's is not yet.
  tap_switch.Receive(1, Frame(Mac(0), Mac(1), 'u'), 10);
  EXPECT_THAT(Drain(tap_switch), testing::ElementsAre(Arrival{0, 'u', 10}));
  // Mac(1) was learned from the source of frame 'u', which is what sends 'v' to port 1 alone.
  tap_switch.Receive(2, Frame(Mac(1), Mac(2), 'v'), 20);
  EXPECT_THAT(Drain(tap_switch), testing::ElementsAre(Arrival{1, 'v', 20}));
  // Five bytes are too short for a header, so nothing goes out; the counters below still count it
  // as received on port 2 and not as dropped.
  tap_switch.Receive(2, "short", 30);
  EXPECT_TRUE(Drain(tap_switch).empty());

  // received counts frames coming in on a port and forwarded counts those going out through it.
  // Port 1 forwarded 'b' and 'v'; port 2 received 'v' and the short frame.
  EXPECT_EQ(tap_switch.counters()[0], (PortCounters{.received = 1, .forwarded = 1}));
  EXPECT_EQ(tap_switch.counters()[1], (PortCounters{.received = 1, .forwarded = 2}));
  EXPECT_EQ(tap_switch.counters()[2], (PortCounters{.received = 2, .forwarded = 1}));
}

TEST(TapSwitch, EachFaultShapesTheFramesOfItsLinksOnly) {
  struct Case {
    std::string command;
    // Frames 'a' and 'b' sent from port 0 at 0 and 1000 us: where and when
    // they arrive on port 1 (port 2 has no fault and gets both at once).
    std::vector<Arrival> on_port_1;
    PortCounters port_1;
  };
  // Loss and partition show as drops on the receiving port 1. Under duplicate 100% each frame goes
  // out twice, so 4 are forwarded and 2 duplicated. "set 1" reaches the link 0>1 because a lone
  // port names every link to and from it. Under the rate, 'b' comes in at 1000 us but waits for
  // 'a' to finish at 10 000 us.
  const std::vector<Case> cases = {
      {"set 0>1 loss 100%", {}, {.dropped = 2}},
      {"partition 0/1", {}, {.dropped = 2}},
      {"set 1 delay 30ms", {{1, 'a', 30'000}, {1, 'b', 31'000}}, {.forwarded = 2}},
      {"set 0>1 duplicate 100%",
       {{1, 'a', 0}, {1, 'a', 0}, {1, 'b', 1000}, {1, 'b', 1000}},
       {.forwarded = 4, .duplicated = 2}},
      {"set 0>1 reorder 100% 5ms", {{1, 'a', 5000}, {1, 'b', 6000}}, {.forwarded = 2}},
      // 1000 bytes at 100 kB/s take 10 ms each, one after the other.
      {"set 0>1 rate 100kB/s", {{1, 'a', 10'000}, {1, 'b', 20'000}}, {.forwarded = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh switch per case, so no case's faults reach the next.
    TapSwitch tap_switch(3, 1);
    Apply(tap_switch, c.command);
    // Both 1000-byte broadcasts go to ports 1 and 2; no case's command names port 2, so it shows
    // the unfaulted timing.
    tap_switch.Receive(0, Frame(kBroadcast, Mac(0), 'a', 1000), 0);
    tap_switch.Receive(0, Frame(kBroadcast, Mac(0), 'b', 1000), 1000);
    std::vector<Arrival> on_port_1, on_port_2;
    for (const Arrival& arrival : Drain(tap_switch)) {
      (arrival.port == 1 ? on_port_1 : on_port_2).push_back(arrival);
    }
    EXPECT_EQ(on_port_1, c.on_port_1);
    EXPECT_EQ(on_port_2, (std::vector<Arrival>{{2, 'a', 0}, {2, 'b', 1000}}));
    EXPECT_EQ(tap_switch.counters()[1], c.port_1);
  }
}

TEST(TapSwitch, AFrameHeldBackForReorderingIsOvertaken) {
  TapSwitch tap_switch(2, 1);
  // The first frame is held back for 5 ms. Setting the reorder share to 0% afterwards does not
  // release it, so 'b', sent later at 1000 us, goes straight through and leaves first.
  Apply(tap_switch, "set 0>1 reorder 100% 5ms");
  tap_switch.Receive(0, Frame(kBroadcast, Mac(0), 'a'), 0);
  Apply(tap_switch, "set 0>1 reorder 0% 5ms");
  tap_switch.Receive(0, Frame(kBroadcast, Mac(0), 'b'), 1000);
  EXPECT_THAT(Drain(tap_switch),
              testing::ElementsAre(Arrival{1, 'b', 1000}, Arrival{1, 'a', 5000}));
}

TEST(TapSwitch, JitterKeepsEveryFrameWithinDelayAndDelayPlusJitter) {
  // Seed 7 and 200 frames all received at time 0 give enough draws to see the spread.
  TapSwitch tap_switch(2, 7);
  Apply(tap_switch, "set all delay 10ms jitter 4ms");
  for (int i = 0; i < 200; ++i) tap_switch.Receive(0, Frame(kBroadcast, Mac(0), 'j'), 0);
  int64_t earliest = INT64_MAX, latest = 0;
  for (const Arrival& arrival : Drain(tap_switch)) {
    earliest = std::min(earliest, arrival.at_us);
    latest = std::max(latest, arrival.at_us);
  }
  // Every frame's delay lies between the 10 ms delay and the delay plus the 4 ms jitter, both ends
  // inclusive. A spread of more than 2 ms shows the jitter is drawn per frame, not once.
  EXPECT_GE(earliest, 10'000);
  EXPECT_LE(latest, 14'000);
  EXPECT_GT(latest - earliest, 2'000) << "the jitter spreads the frames";
}

TEST(TapSwitch, ARateLimitedLinkDropsWhatWouldQueueTooLong) {
  TapSwitch tap_switch(2, 1);
  // 1000 bytes at 10 kB/s: 100 ms each, so the 11th waits a whole second.
  Apply(tap_switch, "set 0>1 rate 10kB/s");
  // All 12 frames arrive at time 0 and queue one behind another. The 11th starts after 10 × 100 ms
  // = 1 s and still goes out. The 12th would wait 1.1 s, so it is dropped and counted on the
  // receiving port 1.
  for (int i = 0; i < 12; ++i) tap_switch.Receive(0, Frame(kBroadcast, Mac(0), 'r', 1000), 0);
  EXPECT_EQ(Drain(tap_switch).size(), 11u);
  EXPECT_EQ(tap_switch.counters()[1].dropped, 1u);
}

TEST(TapSwitch, PartitionsHealAndClearEndsEveryFault) {
  TapSwitch tap_switch(3, 1);
  // Cuts both directions between {0,1} and {2}, but not the link 0>1 inside one side.
  Apply(tap_switch, "partition 0,1/2");
  Apply(tap_switch, "set 1>0 delay 5ms");
  EXPECT_TRUE(tap_switch.faults(2, 0).partitioned && tap_switch.faults(1, 2).partitioned);
  EXPECT_FALSE(tap_switch.faults(0, 1).partitioned);
  // Healing a single direction leaves its reverse cut.
  Apply(tap_switch, "heal 2>0");
  EXPECT_FALSE(tap_switch.faults(2, 0).partitioned);
  EXPECT_TRUE(tap_switch.faults(0, 2).partitioned);
  // A bare heal ends every partition and changes nothing else.
  Apply(tap_switch, "heal");
  EXPECT_EQ(tap_switch.faults(1, 0).delay_us, 5000) << "healing keeps the other faults";
  // clear sets every link back to default LinkFaults, the from == to ones included.
  Apply(tap_switch, "clear");
  for (size_t from = 0; from < 3; ++from) {
    for (size_t to = 0; to < 3; ++to) EXPECT_EQ(tap_switch.faults(from, to), LinkFaults{});
  }
}

// Which of 200 frames arrive, and when, under loss, jitter and duplication.
std::vector<Arrival> FatesUnder(uint64_t seed, const std::string& command) {
  // Frame i is received at i ms with tag i; the 200 tags stay distinct as char values even where
  // the conversion makes them negative.
  TapSwitch tap_switch(2, seed);
  // EXPECT rather than ASSERT, since a fatal gtest assertion needs a function that returns void.
  EXPECT_EQ(tap_switch.Execute(command), "ok");
  for (int i = 0; i < 200; ++i) {
    tap_switch.Receive(0, Frame(kBroadcast, Mac(0), static_cast<char>(i)), i * 1000);
  }
  return Drain(tap_switch);
}

TEST(TapSwitch, ASeedReplaysEveryFrameAndOneFaultLeavesTheOthersDrawsAlone) {
  const std::string faults = "set all loss 30% jitter 5ms duplicate 20%";
  const std::vector<Arrival> first = FatesUnder(42, faults);
  // The same seed repeats every arrival, times and duplicates included, and another seed changes
  // at least one.
  EXPECT_EQ(FatesUnder(42, faults), first);
  EXPECT_NE(FatesUnder(43, faults), first);

  // The same frames are lost with or without a delay.
  auto tags = [](const std::vector<Arrival>& arrivals) {
    std::vector<char> seen;
    for (const Arrival& arrival : arrivals) seen.push_back(arrival.tag);
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  // Sorting the tags removes the order changes that delay and reorder bring. Equal lists then mean
  // that adding those faults left every loss decision as it was.
  EXPECT_EQ(tags(FatesUnder(42, "set all loss 30%")),
            tags(FatesUnder(42, "set all loss 30% delay 20ms reorder 50% 3ms")));
}

TEST(TapSwitch, AnswersStatsWithEachPortsCounters) {
  TapSwitch tap_switch(2, 1);
  // Targets every link to and from port 1, so the broadcast from 0 goes out on port 1 twice:
  // forwarded 2, duplicated 1.
  Apply(tap_switch, "set 1 duplicate 100%");
  tap_switch.Receive(0, Frame(kBroadcast, Mac(0), 's'), 0);
  Drain(tap_switch);
  // The refusal shows in port 1's dropped count in the stats answer.
  tap_switch.CountRefused(1);
  // stats answers with JSON holding a "ports" array of one object per port.
  const auto stats = nlohmann::json::parse(tap_switch.Execute("stats"));
  EXPECT_EQ(
      stats["ports"][0],
      nlohmann::json::parse(R"({"port":0,"received":1,"forwarded":0,"dropped":0,"duplicated":0})"));
  EXPECT_EQ(
      stats["ports"][1],
      nlohmann::json::parse(R"({"port":1,"received":0,"forwarded":2,"dropped":1,"duplicated":1})"));
}

TEST(TapSwitchCommands, ReadTargetsAsDirectedLinks) {
  struct Case {
    std::string target;
    std::vector<Link> links;
  };
  // "a>b" names the links from each port of a to each port of b, and "a/b" adds the reverse. A
  // lone port means every link to and from it, and "all" every link between distinct ports. No
  // target yields a self link, so "0,1/1,2" has no 1>1.
  const std::vector<Case> cases = {
      {"0>2", {{0, 2}}},
      {"0/2", {{0, 2}, {2, 0}}},
      {"1", {{1, 0}, {0, 1}, {1, 2}, {2, 1}}},
      {"0,1>2", {{0, 2}, {1, 2}}},
      {"0,1/1,2", {{0, 1}, {1, 0}, {0, 2}, {2, 0}, {1, 2}, {2, 1}}},
      {"all", {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}},
  };
  for (const Case& c : cases) {
    std::string error;
    // Three ports, so ports 0 to 2 exist; partition serves only as a command that takes a target.
    const auto command = ParseSwitchCommand("partition " + c.target, 3, &error);
    ASSERT_TRUE(command) << c.target << ": " << error;
    EXPECT_THAT(command->links, testing::UnorderedElementsAreArray(c.links)) << c.target;
  }
}

TEST(TapSwitchCommands, ReadSettingsWithTheirUnits) {
  std::string error;
  // Times read in s, ms and us, shares in %, and MB/s as 1 000 000 bytes a second: 1.5s becomes 1
  // 500 000 us and 1.5MB/s becomes 1 500 000 bytes.
  const auto command = ParseSwitchCommand(
      "set 0 loss 2.5% delay 1.5s jitter 250us duplicate 100% reorder 10% 40ms rate 1.5MB/s", 2,
      &error);
  ASSERT_TRUE(command) << error;
  LinkFaults faults;
  // The change is applied to default faults, so any field the line does not name stays at its
  // default.
  command->change.ApplyTo(&faults);
  EXPECT_EQ(faults, (LinkFaults{.loss_percent = 2.5,
                                .delay_us = 1'500'000,
                                .jitter_us = 250,
                                .duplicate_percent = 100,
                                .reorder_percent = 10,
                                .reorder_hold_us = 40'000,
                                .rate_bytes_per_second = 1'500'000}));
  // Only what a command names changes; "rate off" ends the limit.
  ParseSwitchCommand("set 0 delay 3ms rate off", 2, &error)->change.ApplyTo(&faults);
  EXPECT_EQ(faults.delay_us, 3000);
  EXPECT_EQ(faults.rate_bytes_per_second, 0);
  EXPECT_EQ(faults.loss_percent, 2.5);
}

TEST(TapSwitchCommands, RefuseWhatDoesNotReadWithTheReason) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // Ports run from 0 to the count minus one, and a link needs two different ports. A time needs a
  // unit and may be neither negative nor 61 s. A share needs % and may not pass 100%. Reorder
  // needs both a share and a hold. A rate must be above zero and given per second.
  const std::vector<Case> cases = {
      {"", "empty"},
      {"  ", "empty"},
      {"jump 0", "not a command"},
      {"stats now", "not a command"},
      {"partition", "not a command"},
      {"set 0", "at least one setting"},
      {"set 3 delay 1ms", "no port '3' (ports are 0 to 2)"},
      {"set 0>0 delay 1ms", "no link"},
      {"set 0,x delay 1ms", "no port 'x'"},
      {"set 0 delay 30", "'30' is not a time"},
      {"set 0 delay -3ms", "not a time"},
      {"set 0 delay 61s", "not a time"},
      {"set 0 loss 101%", "'101%' is not a share"},
      {"set 0 loss 5", "not a share"},
      {"set 0 loss", "loss needs a value"},
      {"set 0 reorder 5%", "reorder needs a value"},
      {"set 0 rate 0B/s", "not a rate"},
      {"set 0 rate 5Mb", "not a rate"},
      {"set 0 colour 5%", "no setting 'colour'"},
      {"heal 0 1", "not a command"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseSwitchCommand(c.line, 3, &error)) << c.line;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.line;
    TapSwitch tap_switch(3, 1);
    // Execute answers a refused line with "error: " followed by the parser's own message.
    EXPECT_EQ(tap_switch.Execute(c.line), "error: " + error);
  }
}

TEST(TapSwitchCommandLine, ReadsNamespacesSeedAndDeviceName) {
  // --netns may repeat and collects in order; --seed takes hex, so 0x2a reads as 42.
  const auto line = ParseTapSwitchCommandLine(
      {"--netns", "a", "--netns", "b", "--seed", "0x2a", "--interface", "lan0", "--mirror", "m0"});
  ASSERT_TRUE(line.runs()) << line.exit->text;
  EXPECT_EQ(line.options.netns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(line.options.seed, 42u);
  EXPECT_EQ(line.options.interface_name, "lan0");
  EXPECT_EQ(line.options.mirror_interface, "m0");
  const auto defaults = ParseTapSwitchCommandLine({"--netns", "a"});
  EXPECT_EQ(defaults.options.interface_name, "eth0");
  EXPECT_EQ(defaults.options.mirror_interface, "") << "no mirror unless asked";

  // Refused: no namespace at all, a seed that is not a number, and an interface name that is empty
  // or longer than Linux allows. The same length limit holds for the mirror.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{},
        {"--netns", "a", "--seed", "x"},
        {"--netns", "a", "--interface", "a-name-too-long-for-linux"},
        {"--netns", "a", "--interface", ""},
        {"--netns", "a", "--mirror", "a-name-too-long-for-linux"}}) {
    const auto refused = ParseTapSwitchCommandLine(bad);
    ASSERT_FALSE(refused.runs());
    EXPECT_EQ(refused.exit->status, tool_kit::kExitBadArgument);
  }
  // --help ends the run with success rather than a bad-argument status.
  EXPECT_EQ(ParseTapSwitchCommandLine({"--help"}).exit->status, tool_kit::kExitSuccess);
}

}  // namespace
}  // namespace lab
