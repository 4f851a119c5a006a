// One seed decides a whole run: the same chaotic scenario with the same seed
// gives the same trace, and another seed gives another.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "tests/sim/echo_module.h"

namespace {

// The digest and the dumped text of a run are compared separately, so a matching digest cannot
// hide a difference in the text.
struct RunResult {
  uint64_t digest;
  std::string trace;
};

// Five echo devices on a lossy, jittery LAN that duplicates and reorders, with
// a partition, a restart, a clock step and a page message.
RunResult ChaoticRun(uint64_t seed, sim::Trace::Mode mode = sim::Trace::Mode::kRecord,
                     sim::Trace::DatagramObserver observer = {}) {
  // Every fault below is random, so these settings are what let two seeds give different traces.
  sim::LanOptions options;
  options.seed = seed;
  options.trace_mode = mode;
  options.faults.one_way_delay_min_us = 200;
  options.faults.one_way_delay_mean_us = 800;
  options.faults.jitter_us = 300;
  options.faults.loss_probability = 0.1;
  options.faults.duplicate_probability = 0.05;
  options.faults.reorder_probability = 0.05;
  options.faults.reorder_delay_us = 3 * sim::kMillisecondUs;
  sim::Lan lan(options);
  // The observer is set before any device starts, so it sees datagrams from the start of the run.
  lan.trace().SetDatagramObserver(std::move(observer));
  std::vector<std::unique_ptr<echo::EchoDevice>> devices;
  for (int i = 1; i <= 5; ++i) {
    devices.push_back(
        std::make_unique<echo::EchoDevice>(lan.AddHost("10.0.0." + std::to_string(i))));
    devices.back()->Start();
  }
  const auto hosts = lan.hosts();
  // Each later fault is scheduled after this first second, such as the page message at 1 s plus
  // 700 ms. All of them fall inside the final two-second run.
  lan.RunFor(sim::kSecondUs);
  lan.Partition({hosts[0], hosts[1]}, {hosts[2], hosts[3], hosts[4]}, 2 * sim::kSecondUs);
  hosts[3]->RestartAt(1500 * sim::kMillisecondUs, 100 * sim::kMillisecondUs);
  hosts[4]->StepClockAt(1200 * sim::kMillisecondUs, 250 * sim::kMillisecondUs);
  devices[1]->page().SendAt(700 * sim::kMillisecondUs + sim::kSecondUs, pp::Var("say hello"));
  lan.RunFor(2 * sim::kSecondUs);
  return RunResult{lan.trace().digest(), lan.trace().Dump()};
}

TEST(DeterminismTest, TheSameSeedGivesTheSameTrace) {
  // PW_SIM_SEED can replay a failing run. Otherwise the fixed default is used.
  const uint64_t seed = sim::SeedFromEnvironment(0x5EED);
  const RunResult first = ChaoticRun(seed);
  const RunResult second = ChaoticRun(seed);
  EXPECT_EQ(first.digest, second.digest) << "seed " << seed;
  EXPECT_EQ(first.trace, second.trace) << "seed " << seed;
  // Makes sure the faults took effect: a run without loss would say little about chaos being
  // reproducible.
  EXPECT_NE(first.trace.find("(loss)"), std::string::npos) << "the run should have lost datagrams";
}

TEST(DeterminismTest, AnotherSeedGivesAnotherTrace) {
  EXPECT_NE(ChaoticRun(1).digest, ChaoticRun(2).digest);
}

TEST(DeterminismTest, TheDigestDoesNotDependOnRecordingTheEvents) {
  // kDigestOnly keeps no event list, but its digest must equal that of a full recording with the
  // same seed.
  EXPECT_EQ(ChaoticRun(7, sim::Trace::Mode::kDigestOnly).digest, ChaoticRun(7).digest);
}

TEST(DeterminismTest, TheDatagramObserverSeesEverySendDeliveryAndDropInAnyMode) {
  const auto lines_of = [](sim::Trace::Mode mode) {
    std::string lines;
    ChaoticRun(7, mode, [&](const sim::TraceEvent& event) { lines += ToString(event) + "\n"; });
    return lines;
  };
  // The datagram events are the recorded lines with a datagram number.
  std::istringstream recorded(ChaoticRun(7).trace);
  std::string datagram_lines;
  for (std::string line; std::getline(recorded, line);) {
    // Only lines with a datagram number, the send, delivery and drop events, are what the observer
    // must reproduce line for line and in order.
    for (const char* kind : {" send #", " deliver #", " drop #"}) {
      if (line.find(kind) != std::string::npos) datagram_lines += line + "\n";
    }
  }
  // Guards against an empty match: the seeded run must have dropped at least one datagram.
  ASSERT_NE(datagram_lines.find(" drop #"), std::string::npos);
  EXPECT_EQ(lines_of(sim::Trace::Mode::kRecord), datagram_lines);
  // Even with the trace off, the observer still gets every datagram event.
  EXPECT_EQ(lines_of(sim::Trace::Mode::kOff), datagram_lines);
}

TEST(DeterminismTest, TextWrittenIntoTheTracesBufferIsTheSameEventAsAGivenText) {
  // TextWith builds the text in place through a callback. In both modes its digest and dump must
  // equal those from passing the finished string to Text.
  for (const auto mode : {sim::Trace::Mode::kDigestOnly, sim::Trace::Mode::kRecord}) {
    sim::Trace given(mode), written(mode);
    // Two events each, so text left in the trace's buffer from the first call would show in the
    // second.
    for (int i = 0; i < 2; ++i) {
      given.Text(5, sim::TraceKind::kPost, "page 10.0.0.1 <- loop: " + std::to_string(i));
      written.TextWith(5, sim::TraceKind::kPost, [&](std::string& text) {
        text += "page 10.0.0.1 <- loop: ";
        text += std::to_string(i);
      });
    }
    EXPECT_EQ(written.digest(), given.digest());
    EXPECT_EQ(written.Dump(), given.Dump());
  }
}

}  // namespace
