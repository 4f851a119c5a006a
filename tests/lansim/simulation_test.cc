// Whole runs of the simulator: Pacewire devices with reference pages on the
// simulated LAN, and the report drawn from them.
#include "tools/lansim/simulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tools/lansim/report.h"
#include "tools/lansim/report_json.h"
#include "tools/lansim/report_text.h"
#include "tools/lansim/spread_plot.h"

namespace lansim {
namespace {

using ::testing::HasSubstr;

// Only the duration and seed are set here. The tests below rely on the remaining defaults being
// six devices in one group with pages of 10000, 15000 and 5000 ms, as their expectations show.
ScenarioOptions Healthy(int64_t seconds) {
  ScenarioOptions options;
  options.duration_us = seconds * sim::kSecondUs;
  options.seed = sim::SeedFromEnvironment(1);
  return options;
}

// Partition, restart, clock step and a lossy, jittery wire, in one run.
ScenarioOptions Troubled() {
  ScenarioOptions options = Healthy(30);
  options.groups = {{1, 4}, {2, 3}};
  options.jitter_us = 3 * sim::kMillisecondUs;
  options.loss = 0.02;
  options.duplicate = 0.01;
  options.reorder = 0.01;
  options.drift_ppm = 50;
  options.clock_offset_us = 2 * sim::kSecondUs;
  // From 8 s until the heal at 14 s, devices 1 and 2 are cut off from devices 3 to 7.
  options.faults.partitions.push_back(
      {8 * sim::kSecondUs,
       14 * sim::kSecondUs,
       {"10.0.0.1", "10.0.0.2"},
       {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}});
  options.faults.restarts.push_back({"10.0.0.7", 18 * sim::kSecondUs, sim::kSecondUs});
  options.faults.clock_steps.push_back(
      {"10.0.0.3", 22 * sim::kSecondUs, -700 * sim::kMillisecondUs});
  return options;
}

// Serialising the whole report to a JSON string lets two runs be compared with one string
// equality.
std::string JsonOfRun(const ScenarioOptions& options) {
  Simulation simulation(options);
  simulation.Run();
  return ReportToJson(MakeReport(simulation)).dump();
}

TEST(LansimRun, AHealthyGroupSettlesOnItsHighestAddressWithASmallSpread) {
  Simulation simulation(Healthy(20));
  simulation.Run();
  const RunReport report = MakeReport(simulation);
  SCOPED_TRACE(FormatTextReport(report));

  ASSERT_EQ(report.groups.size(), 1u);
  const GroupReport& group = report.groups[0];
  ASSERT_TRUE(group.roles.settled_us);
  // Every device times out at 6.2 s, 31 ticks after its receiver came up at
  // 3.1 s; the tie-break follows the first broadcasts.
  EXPECT_GE(*group.roles.settled_us, 6200 * sim::kMillisecondUs);
  EXPECT_LE(*group.roles.settled_us, 6500 * sim::kMillisecondUs);
  EXPECT_EQ(group.roles.parents_at_end, 1u);
  // The highest address of the six wins the election.
  EXPECT_EQ(group.parent_at_end, "10.0.0.6");
  EXPECT_DOUBLE_EQ(group.roles.one_parent_share, 1.0);
  ASSERT_TRUE(group.spread);
  EXPECT_GT(group.spread->instants, 120u);
  EXPECT_LT(group.spread->max_us, sim::kMillisecondUs);

  for (const DeviceReport& device : report.devices) {
    EXPECT_EQ(device.role, device.address == "10.0.0.6" ? scenario::DeviceRole::kParent
                                                        : scenario::DeviceRole::kChild);
    // Told a position within the last tick; page 2 of 10000+15000+5000 at 20 s.
    ASSERT_TRUE(device.told_us) << device.address;
    EXPECT_GE(*device.told_us, 19900 * sim::kMillisecondUs);
    // Index 1 is the second page: the first page covers 0–10 s and the second 10–25 s, so at 20 s
    // each device has made exactly one change.
    EXPECT_EQ(device.page_index, 1u) << device.address;
    EXPECT_EQ(device.page.page_changes, 1u) << device.address;
    EXPECT_GT(device.traffic.received, 120u);
  }
}

TEST(LansimRun, EveryPageFollowsTheScheduleThroughAWholePass) {
  ScenarioOptions options = Healthy(36);
  // One pass of the schedule lasts 4 + 6 + 2 = 12 s, so 36 s covers three passes.
  options.schedule_ms = {4000, 6000, 2000};
  Simulation simulation(options);
  simulation.Run();
  for (size_t device = 0; device < simulation.device_count(); ++device) {
    const scenario::ReferencePage& page = simulation.page(device);
    // Pages 2 and 3, page 1 of the next pass, and so on: a pass lasts a little
    // over 12 s (each page ends on the tick after its time is up).
    EXPECT_GE(page.counts().page_changes, 7u) << device;
    // With exact 12 s passes the changes fall at 4, 10, 12, 16, 22, 24, 28 and 34 s, eight in all;
    // the lower bound allows one fewer.
    EXPECT_LE(page.counts().page_changes, 8u) << device;
  }
}

TEST(LansimRun, ASplitGroupElectsOnEachSideAndComesBackToOneParent) {
  ScenarioOptions options = Healthy(30);
  // An empty side B sets devices 1 to 3 against all the others from 10 s to 20 s.
  options.faults.partitions.push_back(
      {10 * sim::kSecondUs, 20 * sim::kSecondUs, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {}});
  Simulation simulation(options);
  simulation.Run();
  const RunReport report = MakeReport(simulation);
  SCOPED_TRACE(FormatTextReport(report));
  const GroupReport& group = report.groups[0];
  EXPECT_EQ(group.roles.parents_at_end, 1u);
  EXPECT_EQ(group.parent_at_end, "10.0.0.6");
  // The cut-off side lost its parent and made 10.0.0.3 its own until the heal.
  EXPECT_LT(group.roles.one_parent_share, 0.9);
  EXPECT_GT(group.roles.role_changes, 11u);
  // `dropped` is an array indexed by the drop reason's numeric value.
  EXPECT_GT(report.totals.dropped[static_cast<size_t>(sim::DropReason::kPartition)], 0u);
}

TEST(LansimRun, TheSameSeedGivesTheSameReport) {
  const ScenarioOptions options = Troubled();
  const std::string first = JsonOfRun(options);
  EXPECT_EQ(JsonOfRun(options), first);

  ScenarioOptions other = options;
  other.seed = options.seed + 1;
  // A different seed must change some byte of the report; otherwise the seed has no effect.
  EXPECT_NE(JsonOfRun(other), first) << "the seed changes nothing";
}

TEST(LansimRun, TheReportAgreesWithTheTrace) {
  SimulationSettings settings;
  // Keeping the events is what fills `trace().events()`; the sink separately counts each event as
  // it is emitted.
  settings.keep_trace_events = true;
  uint64_t events_seen = 0;
  settings.trace_sink = [&](const sim::TraceEvent&) { ++events_seen; };
  Simulation simulation(Troubled(), settings);
  simulation.Run();
  const RunReport report = MakeReport(simulation);
  const auto& events = simulation.lan().trace().events();
  EXPECT_EQ(events_seen, events.size()) << "each event reaches the sink once";

  struct Counted {
    uint64_t sent = 0, received = 0, dropped = 0, posted = 0, page_messages = 0;
  };
  std::map<std::string, Counted> counted;
  for (const auto& event : events) {
    switch (event.kind) {
      case sim::TraceKind::kSend:
        ++counted[sim::FormatIpv4(event.from_address)].sent;
        break;
      case sim::TraceKind::kDeliver:
        ++counted[sim::FormatIpv4(event.to_address)].received;
        break;
      case sim::TraceKind::kDrop:
        ++counted[sim::FormatIpv4(event.to_address)].dropped;
        break;
      case sim::TraceKind::kPost:
      case sim::TraceKind::kPageMessage: {
        // "page 10.0.0.3 <- ..." and "page 10.0.0.3 -> ..."
        const size_t space = event.text.find(' ', 5);
        Counted& device = counted[event.text.substr(5, space - 5)];
        // The conditional picks which counter to increment: a post or an outgoing page message.
        ++(event.kind == sim::TraceKind::kPost ? device.posted : device.page_messages);
        break;
      }
      default:
        break;
    }
  }
  uint64_t sent = 0;
  for (const DeviceReport& device : report.devices) {
    SCOPED_TRACE(device.address);
    const Counted& trace = counted[device.address];
    EXPECT_EQ(device.traffic.sent, trace.sent);
    EXPECT_EQ(device.traffic.received, trace.received);
    EXPECT_EQ(device.traffic.dropped_total(), trace.dropped);
    // A post counts as either a dictionary or a log line, so their sum must match the posts in the
    // trace.
    EXPECT_EQ(device.page.dictionaries_received + device.page.log_lines_received, trace.posted);
    EXPECT_EQ(device.page.messages_sent, trace.page_messages);
    sent += trace.sent;
  }
  EXPECT_EQ(report.totals.sent, sent);
  EXPECT_EQ(report.trace_digest, simulation.lan().trace().digest());
  // The restarted device says so.
  EXPECT_EQ(report.devices[6].restarts, 1u);
}

// Every parent broadcasts a 48-byte sync datagram each 100 ms to its /24, and
// a device turns each one it receives, from any group, into a page message.
TEST(LansimRun, TheLoadCountsEveryGroupsBroadcastsAtEveryDeviceOfItsSubnet) {
  ScenarioOptions options = Healthy(30);
  // Nine devices in three groups with three parents, each broadcasting 10 times a second, gives 30
  // broadcasts a second. All nine devices share one /24, so each device hears all 30.
  options.groups = {{1, 3}, {2, 2}, {3, 4}};
  Simulation simulation(options);
  simulation.Run();
  const RunReport report = MakeReport(simulation);
  SCOPED_TRACE(FormatTextReport(report));

  // Load is measured only over the second half of the run, 15 s to 30 s.
  EXPECT_EQ(report.load.from_us, 15 * sim::kSecondUs);
  EXPECT_EQ(report.load.until_us, 30 * sim::kSecondUs);
  EXPECT_NEAR(report.load.broadcasts_per_s, 30, 0.5);
  EXPECT_NEAR(report.load.broadcast_payload_bytes_per_s, 30 * 48, 30);
  // Each 48-byte payload travels in a 48 + 46 = 94-byte frame.
  EXPECT_NEAR(report.load.broadcast_frame_bytes_per_s, 30 * (48 + 46), 60);
  for (const DeviceReport& device : report.devices) {
    SCOPED_TRACE(device.address);
    EXPECT_NEAR(device.received_per_s, 30, 0.5);
    // Each received broadcast becomes at least one post, so posts never fall below receptions.
    EXPECT_GE(device.posted_per_s, device.received_per_s);
  }
}

TEST(LansimLoad, AGroupThatDoesNotFitInWhatIsLeftOfASubnetStartsTheNext) {
  struct Case {
    std::vector<GroupOptions> groups;
    std::vector<std::pair<size_t, std::string>> addresses;  // device, address
  };
  const std::vector<Case> cases = {
      {{{1, 6}}, {{0, "10.0.0.1"}, {5, "10.0.0.6"}}},
      {{{1, 254}}, {{253, "10.0.0.254"}}},
      {{{1, 250}, {2, 4}, {3, 1}}, {{253, "10.0.0.254"}, {254, "10.0.1.1"}}},
      {{{1, 250}, {2, 6}}, {{249, "10.0.0.250"}, {250, "10.0.1.1"}, {255, "10.0.1.6"}}},
      {{{1, 10}, {2, 254}}, {{9, "10.0.0.10"}, {10, "10.0.1.1"}, {263, "10.0.1.254"}}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> addresses = DeviceAddresses(c.groups);
    for (const auto& [device, address] : c.addresses) {
      ASSERT_LT(device, addresses.size());
      EXPECT_EQ(addresses[device], address) << "device " << device;
    }
  }
}

TEST(LansimLoad, AnEthernetFrameCarriesTheHeadersAndIsAtLeast64Bytes) {
  // A frame is the payload plus 46 bytes, but never under 64: 18 + 46 = 64, 19 gives 65 and 1472
  // gives 1518.
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {{0, 64},  {18, 64},   {19, 65},
                                                            {48, 94}, {104, 150}, {1472, 1518}};
  for (const auto& [payload, frame] : cases) {
    EXPECT_EQ(EthernetFrameBytes(payload), frame) << payload << " bytes of payload";
  }
}

TEST(LansimRun, ASimulationThatNeverRanGoesAwayWithItsFaultsStillPending) {
  ScenarioOptions options = Healthy(10);
  options.faults.restarts.push_back({"10.0.0.6", 0, 0});
  options.faults.partitions.push_back({0, sim::kSecondUs, {"10.0.0.1"}, {"10.0.0.2"}});
  { Simulation simulation(options); }
}

TEST(LansimRun, ThePlotShowsEachGroupAndWhatWasDoneToTheLan) {
  Simulation simulation(Troubled());
  simulation.Run();
  const std::string svg = DrawSpreadPlot(MakeReport(simulation));
  EXPECT_THAT(svg, HasSubstr("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  // The partition label lists host numbers, not full addresses.
  EXPECT_THAT(svg, HasSubstr("partition 1,2 | 3,4,5,6,7"));
  EXPECT_THAT(svg, HasSubstr("restart 10.0.0.7"));
  EXPECT_THAT(svg, HasSubstr("clock 10.0.0.3 -700 ms"));
  EXPECT_THAT(svg, HasSubstr("group 2"));
  // The SVG text must end with the closing tag and a newline.
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

}  // namespace
}  // namespace lansim
