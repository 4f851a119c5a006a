// What each wire makes of a state: the nftables rules a device gets, and the
// command lines the TAP switch gets (which its own parser must take).
#include "tools/lab_chaos/lab_wire.h"

#include <gtest/gtest.h>

#include "lab/tap_switch.h"

namespace lab_chaos {
namespace {

// Address i belongs to device i.
const std::vector<std::string> kAddresses = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};

TEST(NftablesWire, APartitionDropsWhatComesFromTheOtherSideOnBothSidesAlone) {
  WireState state;
  // One cut between device 0 and devices 2 and 3.
  state.cuts.push_back({{0}, {2, 3}});
  const std::string cut_off = NftablesWire::RulesFor(0, state, kAddresses);
  // Each device drops only what arrives from the other side's addresses; device 1, on neither
  // side, gets no source rule.
  EXPECT_NE(cut_off.find("ip saddr { 10.0.0.3, 10.0.0.4 } drop"), std::string::npos) << cut_off;
  const std::string other_side = NftablesWire::RulesFor(3, state, kAddresses);
  EXPECT_NE(other_side.find("ip saddr { 10.0.0.1 } drop"), std::string::npos) << other_side;
  const std::string outside = NftablesWire::RulesFor(1, state, kAddresses);
  EXPECT_EQ(outside.find("saddr"), std::string::npos) << outside;
}

TEST(NftablesWire, LossAppliesToTheLossyDevicesAndAQuietWireHasNoRules) {
  WireState state;
  state.loss_percent = 30;
  state.receivers = {1};
  // Loss is a random drop on a receiver: a number from 0 to 99 below 30 drops the packet, 30 in
  // 100 on average. Device 0 is no receiver and gets no numgen rule.
  EXPECT_NE(NftablesWire::RulesFor(1, state, kAddresses).find("numgen random mod 100 < 30 drop"),
            std::string::npos);
  EXPECT_EQ(NftablesWire::RulesFor(0, state, kAddresses).find("numgen"), std::string::npos);
  const std::string quiet = NftablesWire::RulesFor(0, WireState{}, kAddresses);
  EXPECT_EQ(quiet.find("drop"), std::string::npos) << quiet;
  // The table is emptied and refilled in one go, whether or not it was there.
  EXPECT_EQ(quiet.rfind("table inet lab_wire\ndelete table inet lab_wire\n", 0), 0u) << quiet;
}

// Shared by the two TapSwitchWire tests, one checking the exact commands and one running them on a
// switch.
struct SwitchCase {
  std::string name;
  WireState state;
  std::vector<std::string> commands;
};

// Arguments in order: loss %, delay, jitter, duplicate %, reorder %, reorder hold, receiving
// devices.
WireState Faults(int loss, int64_t delay_us, int64_t jitter_us, int duplicate, int reorder,
                 int64_t hold_us, std::vector<size_t> receivers) {
  WireState state;
  state.loss_percent = loss;
  state.delay_us = delay_us;
  state.jitter_us = jitter_us;
  state.duplicate_percent = duplicate;
  state.reorder_percent = reorder;
  state.reorder_hold_us = hold_us;
  state.receivers = std::move(receivers);
  return state;
}

WireState Cuts(std::vector<WireState::Cut> cuts) {
  WireState state;
  state.cuts = std::move(cuts);
  return state;
}

WireState Limits(std::vector<WireState::Limit> limits) {
  WireState state;
  state.limits = std::move(limits);
  return state;
}

// Four ports; every batch starts with "clear", so nothing of the state before
// is left.
const std::vector<SwitchCase>& SwitchCases() {
  // Every link from any of the four ports into a receiver carries the faults, and times go out in
  // us. A limit in kbit/s times 125 gives bytes a second: 8 becomes 1000 and 256 becomes 32 000.
  static const std::vector<SwitchCase> cases = {
      {"a clean wire clears every link", WireState{}, {"clear"}},
      {"faults with no receiver change nothing", Faults(30, 5000, 0, 0, 0, 0, {}), {"clear"}},
      {"loss goes on the links to the receivers alone",
       Faults(30, 0, 0, 0, 0, 0, {0, 2}),
       {"clear", "set 0,1,2,3>0,2 loss 30%"}},
      {"every datagram fault in one setting line",
       Faults(5, 3100, 46400, 25, 6, 145400, {0, 1, 2}),
       {"clear",
        "set 0,1,2,3>0,1,2 loss 5% delay 3100us jitter 46400us duplicate 25% reorder 6% 145400us"}},
      {"reordering without a hold does nothing and is left out",
       Faults(0, 2000, 0, 0, 10, 0, {1}),
       {"clear", "set 0,1,2,3>1 delay 2000us"}},
      {"a cut is a partition both ways, one per cut",
       Cuts({{{0}, {2, 3}}, {{1}, {3}}}),
       {"clear", "partition 0/2,3", "partition 1/3"}},
      {"a cut with an empty side cuts nothing", Cuts({{{0}, {}}}), {"clear"}},
      {"a limit is a rate on every link from the device, kbit/s as bytes a second",
       Limits({{2, 8}, {0, 256}}),
       {"clear", "set 2>0,1,2,3 rate 1000B/s", "set 0>0,1,2,3 rate 32000B/s"}},
  };
  return cases;
}

TEST(TapSwitchWire, EachStateBecomesTheCommandsThatMakeTheSwitchSoFromAnything) {
  for (const SwitchCase& c : SwitchCases()) {
    SCOPED_TRACE(c.name);
    // CommandsFor gets the state and the number of ports, here 4.
    EXPECT_EQ(TapSwitchWire::CommandsFor(c.state, 4), c.commands);
  }
}

TEST(TapSwitchWire, TheSwitchTakesEveryCommandAndEndsWithTheLinksTheStateSays) {
  for (const SwitchCase& c : SwitchCases()) {
    SCOPED_TRACE(c.name);
    lab::TapSwitch tap_switch(4, 1);
    // A state before that the batch must undo.
    ASSERT_EQ(tap_switch.Execute("set all loss 100% delay 1s rate 1B/s"), "ok");
    ASSERT_EQ(tap_switch.Execute("partition all"), "ok");
    for (const std::string& command : TapSwitchWire::CommandsFor(c.state, 4)) {
      ASSERT_EQ(tap_switch.Execute(command), "ok") << command;
    }
    for (size_t from = 0; from < 4; ++from) {
      for (size_t to = 0; to < 4; ++to) {
        if (from == to) continue;
        const lab::LinkFaults& link = tap_switch.faults(from, to);
        // Loss and delay belong only on links into a receiver; jitter, duplication and reordering
        // are not checked here.
        const bool receives = std::find(c.state.receivers.begin(), c.state.receivers.end(), to) !=
                              c.state.receivers.end();
        EXPECT_EQ(link.loss_percent, receives ? c.state.loss_percent : 0) << from << ">" << to;
        EXPECT_EQ(link.delay_us, receives ? c.state.delay_us : 0) << from << ">" << to;
        bool cut = false;
        for (const WireState::Cut& each : c.state.cuts) {
          auto on = [](const std::vector<size_t>& side, size_t port) {
            return std::find(side.begin(), side.end(), port) != side.end();
          };
          // A link is cut when its two ends lie on opposite sides of any cut, in either direction.
          cut |= (on(each.side_a, from) && on(each.side_b, to)) ||
                 (on(each.side_b, from) && on(each.side_a, to));
        }
        EXPECT_EQ(link.partitioned, cut) << from << ">" << to;
        int64_t rate = 0;
        for (const WireState::Limit& limit : c.state.limits) {
          // The rate comes from a limit on the sending device, the last matching one if there are
          // several.
          if (limit.device == from) rate = limit.kbit_per_second * 125;
        }
        EXPECT_EQ(link.rate_bytes_per_second, rate) << from << ">" << to;
      }
    }
  }
}

TEST(LabWire, WiresAreChosenByTheirCommandLineNames) {
  for (const WireKind kind : {WireKind::kTapSwitch, WireKind::kNftables}) {
    // WireName and WireNamed round-trip for each kind; an unknown or empty name finds none.
    EXPECT_EQ(WireNamed(WireName(kind)), kind);
  }
  EXPECT_EQ(WireName(WireKind::kTapSwitch), "tap-switch");
  EXPECT_EQ(WireNamed("bridge"), std::nullopt);
  EXPECT_EQ(WireNamed(""), std::nullopt);
}

}  // namespace
}  // namespace lab_chaos
