// What a group does to the pages of its devices when one of them restarts, or
// has its system time set, or hears datagrams that move no clock: every page
// keeps moving with time, and the group keeps its parent unless the parent
// itself went away.
//
// The group: four devices started together (they time out together, meet, and
// the highest, .50, stays parent), then a fifth with the highest address of all
// that joins the running group. Wall clocks are set seconds apart and drift;
// the LAN delays each datagram by a bounded, random amount.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "scenario/module_world.h"
#include "tests/scenario/group_fixture.h"
#include "tests/scenario/monitoring_tool.h"
#include "tests/scenario/pacewire_fixture.h"

namespace scenario {
namespace {

// The longest a page runs on its own device's clock: a failover (31 ticks
// without a packet, then a tick to broadcast) and some slack.
constexpr int64_t kLongestWithoutParentMs = 4000;

// How far a page's position may move other than with time: a child is told
// its parent's position one one-way delay late (0.3 to 1.8 ms); clocks are
// read in whole milliseconds twice on the way (2 ms: the parent's at its tick,
// or a child's at the adoption and again when it tells a position of its own);
// and between two packets a child runs on its own clock, which drifts from
// the parent's.
constexpr double kSpreadBoundMs = static_cast<double>(kDelayMinUs + kJitterUs) / kMs + 2.0 +
                                  2 * kMaxDriftPpm * 1e-6 * kLongestWithoutParentMs;

constexpr char kParentAddress[] = "10.0.0.50";
constexpr char kLateHighestAddress[] = "10.0.0.90";

class PacewireSteadyPages : public ::testing::Test {
 protected:
  PacewireSteadyPages() : world_(JitteryLan(0x5eed0300u)) {
    for (const char* address : {"10.0.0.20", "10.0.0.30", "10.0.0.40", kParentAddress}) {
      AddDevice(address);
      world_.lan().RunFor(20 * kMs);  // within one tick of each other
    }
    world_.lan().RunUntil(8 * sim::kSecondUs);
    AddDevice(kLateHighestAddress);
    world_.lan().RunUntil(kSettled);
  }

  // A device whose page starts the schedule as soon as its module is up.
  void AddDevice(const std::string& address) {
    sim::Random& random = world_.lan().random();
    sim::HostOptions host;
    host.address = address;
    host.clock_offset_us = random.UniformInt(-5 * sim::kSecondUs, 5 * sim::kSecondUs);
    host.clock_drift_ppm = static_cast<double>(random.UniformInt(-kMaxDriftPpm, kMaxDriftPpm));
    Device& device = world_.AddDevice(host, ModuleKind::kPacewire);
    StartFrameScheduleAt(device, world_.now_us() + kMs, schedule_);
    group_.push_back(&device);
  }

  // Restarts `device` at `at_us`; its reloaded page starts the schedule again
  // as soon as the fresh instance is up.
  void Restart(Device& device, int64_t at_us, int64_t downtime_us) {
    device.host().RestartAt(at_us, downtime_us);
    StartFrameScheduleAt(device, at_us + downtime_us + kMs, schedule_);
  }

  Device& DeviceAt(const std::string& address) { return *world_.FindDevice(address); }

  // The group has settled on its parent, and the late device has joined as a child.
  static constexpr int64_t kSettled = 12 * sim::kSecondUs;

  ModuleWorld world_;
  FrameSchedule schedule_{6, 2500, 600000};
  std::vector<Device*> group_;
};

TEST_F(PacewireSteadyPages, DeviceThatJoinsARunningGroupStaysAChildWhateverItsAddress) {
  SCOPED_TRACE(world_.lan().SeedText());
  EXPECT_EQ(Parents(group_), std::vector<Device*>{&DeviceAt(kParentAddress)});
  Device& late = DeviceAt(kLateHighestAddress);
  EXPECT_FALSE(BecameParentSince(late.page(), 0));
  EXPECT_TRUE(FollowsParent(world_.lan(), late, DeviceAt(kParentAddress),
                            InitTime(late.page()) + 31 * kTick, kSpreadBoundMs,
                            Answering::kParentPackets));
  EXPECT_TRUE(NoPageJumps(group_, 7 * sim::kSecondUs, kSpreadBoundMs));
}

// A datagram that moves no clock tells the page where it is at that moment,
// not where it was at its last tick or packet.
TEST_F(PacewireSteadyPages, SetMonitoringRequestsBetweenSyncPacketsTellEachPageItsCurrentPosition) {
  SCOPED_TRACE(world_.lan().SeedText());
  MonitoringTool tool(world_.lan(), "10.0.0.200", 50000);
  sim::Random& random = world_.lan().random();
  const int64_t from = world_.now_us();
  for (int request = 0; request < 40; ++request) {
    world_.RunFor(random.UniformInt(10 * kMs, 190 * kMs));
    for (Device* device : group_) tool.SetMonitoring(device->address(), request % 2 == 0);
  }
  world_.RunFor(kTick);

  Device& parent = DeviceAt(kParentAddress);
  for (Device* child : group_) {
    if (child == &parent) continue;
    int compared = 0;
    EXPECT_TRUE(FollowsParent(world_.lan(), *child, parent, from, kSpreadBoundMs,
                              Answering::kOtherDatagrams, &compared))
        << child->address();
    EXPECT_EQ(compared, 40) << child->address();
  }
  EXPECT_TRUE(NoPageJumps(group_, from, kSpreadBoundMs));
}

struct RestartCase {
  std::string name;
  std::string restarted;
  std::string parent_after;
};

void PrintTo(const RestartCase& restart, std::ostream* out) {
  *out << restart.name;
}

class PacewireRestartWithoutJumps : public PacewireSteadyPages,
                                    public ::testing::WithParamInterface<RestartCase> {};

TEST_P(PacewireRestartWithoutJumps, NoPageMovesAndTheRestartedDeviceComesBackAsAChild) {
  const RestartCase& restart = GetParam();
  SCOPED_TRACE(world_.lan().SeedText());
  ASSERT_EQ(Parents(group_), std::vector<Device*>{&DeviceAt(kParentAddress)});

  Device& restarted = DeviceAt(restart.restarted);
  constexpr int64_t kRestartAt = 14 * sim::kSecondUs;
  Restart(restarted, kRestartAt, 500 * kMs);
  world_.lan().RunUntil(30 * sim::kSecondUs);

  const int64_t fresh_init = InitTime(restarted.page(), kRestartAt);
  ASSERT_GT(fresh_init, kRestartAt);
  EXPECT_FALSE(BecameParentSince(restarted.page(), fresh_init))
      << "it hears the group's parent before it could take the role";
  Device& parent = DeviceAt(restart.parent_after);
  EXPECT_EQ(Parents(group_), std::vector<Device*>{&parent});
  EXPECT_TRUE(NoPageJumps(group_, kSettled, kSpreadBoundMs));

  int compared = 0;
  EXPECT_TRUE(FollowsParent(world_.lan(), restarted, parent, fresh_init + 31 * kTick,
                            kSpreadBoundMs, Answering::kParentPackets, &compared));
  EXPECT_GE(compared, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, PacewireRestartWithoutJumps,
    ::testing::Values(
        // The others find no parent for 31 ticks, and the highest of them takes over.
        RestartCase{"Parent", kParentAddress, kLateHighestAddress},
        RestartCase{"HighestAddress", kLateHighestAddress, kParentAddress},
        RestartCase{"LowestAddress", "10.0.0.20", kParentAddress},
        RestartCase{"Child", "10.0.0.30", kParentAddress}),
    [](const auto& info) { return info.param.name; });

struct ClockStepCase {
  std::string name;
  std::string stepped;
  int64_t delta_us;
};

void PrintTo(const ClockStepCase& step, std::ostream* out) {
  *out << step.name;
}

class PacewireClockStepWithoutJumps : public PacewireSteadyPages,
                                      public ::testing::WithParamInterface<ClockStepCase> {};

// Setting a device's system time moves none of the times it measures: no page
// moves, and the group keeps its parent.
TEST_P(PacewireClockStepWithoutJumps, NoPageMovesAndTheGroupKeepsItsParent) {
  const ClockStepCase& step = GetParam();
  SCOPED_TRACE(world_.lan().SeedText());
  Device& parent = DeviceAt(kParentAddress);
  ASSERT_EQ(Parents(group_), std::vector<Device*>{&parent});

  DeviceAt(step.stepped).host().StepClockAt(14 * sim::kSecondUs, step.delta_us);
  world_.lan().RunUntil(25 * sim::kSecondUs);

  EXPECT_EQ(Parents(group_), std::vector<Device*>{&parent});
  EXPECT_TRUE(NoPageJumps(group_, kSettled, kSpreadBoundMs));
  for (Device* child : group_) {
    if (child == &parent) continue;
    EXPECT_TRUE(FollowsParent(world_.lan(), *child, parent, kSettled, kSpreadBoundMs,
                              Answering::kParentPackets))
        << child->address();
  }
}

constexpr int64_t kHour = 3600 * sim::kSecondUs;

INSTANTIATE_TEST_SUITE_P(
    Steps, PacewireClockStepWithoutJumps,
    ::testing::Values(ClockStepCase{"ParentAheadAnHour", kParentAddress, kHour},
                      ClockStepCase{"ParentBackAnHour", kParentAddress, -kHour},
                      ClockStepCase{"ChildAheadAnHour", "10.0.0.30", kHour},
                      ClockStepCase{"ChildBackAnHour", "10.0.0.30", -kHour}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace scenario
