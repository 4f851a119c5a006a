// The nftables rules a device gets for a state of the wire.
#include "tools/lab_chaos/lab_wire.h"

#include <gtest/gtest.h>

namespace lab_chaos {
namespace {

const std::vector<std::string> kAddresses = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};

TEST(NftablesWire, APartitionDropsWhatComesFromTheOtherSideOnBothSidesAlone) {
  WireState state;
  state.cuts.push_back({{0}, {2, 3}});
  const std::string cut_off = NftablesWire::RulesFor(0, state, kAddresses);
  EXPECT_NE(cut_off.find("ip saddr { 10.0.0.3, 10.0.0.4 } drop"), std::string::npos) << cut_off;
  const std::string other_side = NftablesWire::RulesFor(3, state, kAddresses);
  EXPECT_NE(other_side.find("ip saddr { 10.0.0.1 } drop"), std::string::npos) << other_side;
  const std::string outside = NftablesWire::RulesFor(1, state, kAddresses);
  EXPECT_EQ(outside.find("saddr"), std::string::npos) << outside;
}

TEST(NftablesWire, LossAppliesToTheLossyDevicesAndAQuietWireHasNoRules) {
  WireState state;
  state.loss_percent = 30;
  state.lossy = {1};
  EXPECT_NE(NftablesWire::RulesFor(1, state, kAddresses).find("numgen random mod 100 < 30 drop"),
            std::string::npos);
  EXPECT_EQ(NftablesWire::RulesFor(0, state, kAddresses).find("numgen"), std::string::npos);
  const std::string quiet = NftablesWire::RulesFor(0, WireState{}, kAddresses);
  EXPECT_EQ(quiet.find("drop"), std::string::npos) << quiet;
  // The table is emptied and refilled in one go, whether or not it was there.
  EXPECT_EQ(quiet.rfind("table inet lab_wire\ndelete table inet lab_wire\n", 0), 0u) << quiet;
}

}  // namespace
}  // namespace lab_chaos
