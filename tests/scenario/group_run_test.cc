// Group runs: devices that start when their time comes, the fault timeline
// scheduled by address, and records dropped as the run goes.
#include "scenario/group_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace scenario {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

constexpr int64_t kSecondUs = sim::kSecondUs;

std::vector<DeviceSetup> Devices(int count, int64_t last_start_us = 0) {
  std::vector<DeviceSetup> devices;
  for (int i = 1; i <= count; ++i) {
    DeviceSetup device;
    device.address = "10.0.0." + std::to_string(i);
    device.schedule_ms = {10000, 5000};
    if (i == count) device.start_us = last_start_us;
    devices.push_back(device);
  }
  return devices;
}

// Keeps trace events so that tests can read them after the run.
GroupRunSettings Recording() {
  GroupRunSettings settings;
  settings.keep_records = true;
  return settings;
}

std::vector<std::string> TextsOf(const sim::Lan& lan, sim::TraceKind kind) {
  std::vector<std::string> texts;
  for (const auto& event : lan.trace().EventsOfKind(kind)) {
    texts.push_back(std::to_string(event.time_us) + " " + event.text);
  }
  return texts;
}

TEST(GroupRun, ADeviceThatStartsLateGetsItsOwnFaultsWhenItStarts) {
  GroupRun run(Devices(2, /*last_start_us=*/2 * kSecondUs), Recording());
  FaultTimeline timeline;
  timeline.restarts.push_back({"10.0.0.2", 5 * kSecondUs, kSecondUs});
  run.Schedule(timeline);

  // At 1 s the second device, due at 2 s, has no page yet.
  run.RunUntil(kSecondUs);
  EXPECT_NE(run.page(0), nullptr);
  EXPECT_EQ(run.page(1), nullptr) << "not started before its time";

  run.RunUntil(8 * kSecondUs);
  ASSERT_NE(run.page(1), nullptr);
  EXPECT_THAT(TextsOf(run.lan(), sim::TraceKind::kLifecycle),
              ElementsAre("0 start 10.0.0.1", "2000000 start 10.0.0.2", "5000000 stop 10.0.0.2",
                          "6000000 start 10.0.0.2/2"));
  // Its page went down with the restart by itself, and started afresh.
  EXPECT_THAT(run.page(1)->role_events(),
              Contains(RoleEvent{5 * kSecondUs, DeviceRole::kDown, false}));
  // One start at 2 s and one after the restart at 6 s.
  EXPECT_EQ(run.page(1)->counts().starts, 2u);
}

TEST(GroupRun, APartitionWithOneSideCutsItOffFromEveryOtherDevice) {
  GroupRun run(Devices(3), Recording());
  run.StartDevicesDueNow();
  FaultTimeline timeline;
  // The devices broadcast once a parent is elected, 6.2 s in.
  timeline.partitions.push_back({8 * kSecondUs, 10 * kSecondUs, {"10.0.0.1"}, {}});
  run.Schedule(timeline);
  run.RunUntil(12 * kSecondUs);

  EXPECT_THAT(
      TextsOf(run.lan(), sim::TraceKind::kNote),
      ElementsAre("8000000 partition { 10.0.0.1 } | { 10.0.0.2 10.0.0.3 } until 10000000 us"));
  const uint32_t alone = *sim::ParseIpv4("10.0.0.1");
  size_t cut = 0;
  for (const auto& drop : run.lan().trace().EventsOfKind(sim::TraceKind::kDrop)) {
    if (drop.reason != sim::DropReason::kPartition) continue;
    ++cut;
    EXPECT_TRUE(drop.from_address == alone || drop.to_address == alone)
        << sim::ToString(drop) << ": the others still hear each other";
    EXPECT_GE(drop.time_us, 8 * kSecondUs);
    EXPECT_LT(drop.time_us, 10 * kSecondUs);
  }
  // Without at least one drop, the checks in the loop would pass vacuously.
  EXPECT_GT(cut, 0u);
}

TEST(GroupRun, TheWireChangesAtEachWindow) {
  GroupRun run(Devices(2), Recording());
  run.StartDevicesDueNow();
  sim::NetworkFaults slow;
  slow.one_way_delay_min_us = slow.one_way_delay_mean_us = 7000;
  sim::NetworkFaults lossy;
  lossy.loss_probability = 1;
  FaultTimeline timeline;
  // The devices broadcast once a parent is elected, 6.2 s in.
  timeline.wire = {{0, slow}, {9 * kSecondUs, lossy}};
  run.Schedule(timeline);
  // Schedule applies the window starting at 0 at once, before the LAN runs.
  EXPECT_EQ(run.lan().faults().one_way_delay_min_us, 7000) << "the window from 0 holds at once";

  run.RunUntil(12 * kSecondUs);
  size_t before = 0;
  for (const auto& drop : run.lan().trace().EventsOfKind(sim::TraceKind::kDrop)) {
    if (drop.reason == sim::DropReason::kLoss) {
      EXPECT_GE(drop.time_us, 9 * kSecondUs);
    }
  }
  for (const auto& delivery : run.lan().trace().EventsOfKind(sim::TraceKind::kDeliver)) {
    // Only deliveries between two different hosts are counted.
    if (delivery.from_address == delivery.to_address) continue;
    // Under the slow wire, a datagram sent just before 9 s arrives up to 7000 us later, hence the
    // bound of 9 s + 7000 us.
    EXPECT_LT(delivery.time_us, 9 * kSecondUs + 7000) << "nothing gets through the lossy wire";
    ++before;
  }
  EXPECT_GT(before, 0u);
}

TEST(GroupRun, ATimelineNamingNoDeviceOfTheRunSchedulesNothing) {
  const auto bad_timelines = [] {
    std::vector<FaultTimeline> timelines(4);
    timelines[0].partitions.push_back({0, kSecondUs, {"10.0.0.1"}, {"10.0.0.9"}});
    timelines[1].restarts.push_back({"10.0.0.9", kSecondUs, 0});
    timelines[2].clock_steps.push_back({"10.0.0.9", kSecondUs, kSecondUs});
    RefusalFault refusal;
    refusal.address = "10.0.0.9";
    timelines[3].refusals.push_back(refusal);
    for (auto& timeline : timelines) {
      // Faults of devices that do exist come first: none may be scheduled.
      timeline.restarts.insert(timeline.restarts.begin(), {"10.0.0.1", kSecondUs, 0});
    }
    return timelines;
  }();
  for (const auto& timeline : bad_timelines) {
    GroupRun run(Devices(2));
    run.StartDevicesDueNow();
    // Taken after the devices start, so only the effect of Schedule is measured.
    const size_t pending = run.lan().scheduler().pending();
    EXPECT_THROW(run.Schedule(timeline), std::invalid_argument);
    EXPECT_EQ(run.lan().scheduler().pending(), pending);
  }
}

// Runs two devices through a partition, a restart and a clock step.
struct RunOutcome {
  uint64_t digest = 0;
  size_t events_handed_over = 0;
  size_t events_kept = 0;
};
// The sink counts every trace event handed over; `outcome` is captured by reference and outlives
// `run`.
RunOutcome RunTroubledPair(GroupRunSettings settings) {
  RunOutcome outcome;
  settings.trace_sink = [&](const sim::TraceEvent&) { ++outcome.events_handed_over; };
  GroupRun run(Devices(2, /*last_start_us=*/300 * sim::kMillisecondUs), std::move(settings));
  FaultTimeline timeline;
  timeline.partitions.push_back({4 * kSecondUs, 5 * kSecondUs, {"10.0.0.2"}, {}});
  timeline.restarts.push_back({"10.0.0.1", 6 * kSecondUs, 200 * sim::kMillisecondUs});
  timeline.clock_steps.push_back({"10.0.0.2", 7 * kSecondUs, -kSecondUs});
  run.Schedule(timeline);
  run.RunUntil(9 * kSecondUs);
  // After this, a recording run is expected to still hold every event, and a clearing run none.
  run.ClearRecords();
  outcome.digest = run.lan().trace().digest();
  outcome.events_kept = run.lan().trace().events().size();
  return outcome;
}

TEST(GroupRun, DroppingRecordsAsItGoesLeavesTheRunAsItWas) {
  const RunOutcome kept = RunTroubledPair(Recording());
  GroupRunSettings dropping;
  dropping.record_clearing_us = 50 * sim::kMillisecondUs;
  const RunOutcome dropped = RunTroubledPair(dropping);

  // Equal digests show that dropping records every 50 ms does not change what the run does.
  EXPECT_EQ(dropped.digest, kept.digest);
  EXPECT_EQ(kept.events_handed_over, kept.events_kept) << "each event handed over once";
  // The sink still sees every event even though the dropping run keeps none.
  EXPECT_EQ(dropped.events_handed_over, kept.events_kept);
  EXPECT_EQ(dropped.events_kept, 0u);
}

}  // namespace
}  // namespace scenario
