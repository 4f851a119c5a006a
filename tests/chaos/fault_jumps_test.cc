// The fault phase's no-page-jumps check on a hand-made plan and records: a
// restart or a clock step that moves the rest of the group is caught; the
// restarted page's own start, and moves while a partition or an election may
// explain them, are not.
#include "tools/chaos/fault_jumps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "platform/pp_errors.h"

namespace chaos {
// Named, so that its helpers do not meet the other tests' in a unity build.
namespace fault_jumps_test {
namespace {

using scenario::DeviceRole;
using scenario::PositionSample;
using ::testing::HasSubstr;

constexpr int64_t kMs = sim::kMillisecondUs;
constexpr int64_t kS = sim::kSecondUs;
constexpr int64_t kPassMs = 7000;
constexpr int64_t kParentFrom = 6 * kS;
constexpr int64_t kRestartAt = 15 * kS;
constexpr int64_t kDown = kS;

// Three devices in one group on a 4 ms wire; .9 is the parent from 6 s.
ChaosPlan Plan(scenario::FaultTimeline faults) {
  ChaosPlan plan;
  plan.seed = 1;
  plan.groups = {{7, {kPassMs}}};
  for (const char* address : {"10.0.0.5", "10.0.0.9", "10.0.0.200"}) {
    plan.devices.push_back({address, 0, 0, 0, 0});
  }
  plan.fault_phase_us = 40 * kS;
  plan.quiet_phase_us = 30 * kS;
  sim::NetworkFaults wire;
  wire.one_way_delay_min_us = wire.one_way_delay_mean_us = 4 * kMs;
  wire.reorder_probability = 0;
  faults.wire = {{0, wire}};
  plan.faults = std::move(faults);
  plan.quiet_wire = wire;
  return plan;
}

// A position every 100 ms from 6.5 s to the end, `late_us` after the parent's
// tick, on the group's line; from `moved_at_us` on `moved_ms` further.
std::vector<PositionSample> Told(int64_t late_us, int64_t moved_at_us = INT64_MAX,
                                 int64_t moved_ms = 0) {
  std::vector<PositionSample> samples;
  for (int64_t tick = 6500 * kMs; tick <= 70 * kS; tick += 100 * kMs) {
    const int64_t shift_ms = tick >= moved_at_us ? moved_ms : 0;
    samples.push_back({tick + late_us, ((tick / kMs + shift_ms) % kPassMs + kPassMs) % kPassMs});
  }
  return samples;
}

// .200 restarted: down, then its own fresh clock from its sockets on, then
// the group's line once it hears the parent.
std::vector<PositionSample> Restarted() {
  std::vector<PositionSample> samples;
  for (const auto& sample : Told(4 * kMs)) {
    if (sample.time_us < kRestartAt) samples.push_back(sample);
  }
  samples.push_back({kRestartAt, std::nullopt});
  for (int64_t t = kRestartAt + kDown + 3100 * kMs; t < 21 * kS; t += 100 * kMs) {
    samples.push_back({t, (t - kRestartAt - kDown - 3100 * kMs) / kMs});
  }
  for (const auto& sample : Told(4 * kMs)) {
    if (sample.time_us >= 21 * kS) samples.push_back(sample);
  }
  return samples;
}

// Judges group 0 of `plan` and expects exactly `expected` violations.
FaultJumpOutcome ExpectViolations(const ChaosPlan& plan, const std::vector<DeviceRecord>& records,
                                  const std::vector<std::string>& expected) {
  std::vector<Violation> violations;
  const FaultJumpOutcome outcome = CheckFaultPhaseJumps(plan, 0, records, violations);
  std::vector<std::string> invariants;
  for (const auto& violation : violations) invariants.push_back(violation.invariant);
  EXPECT_EQ(invariants, expected) << (violations.empty() ? "" : violations.front().detail);
  return outcome;
}

struct FaultCase {
  const char* name;
  scenario::FaultTimeline faults;
  int64_t group_moved_at_us;  // when .5 and .9 move
  int64_t group_moved_ms;
  std::vector<std::string> invariants;
  size_t judged;
  size_t skipped;
  bool only_the_first_page_moves = false;
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
  *out << fault.name;
}

class ChaosFaultPhaseJumps : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ChaosFaultPhaseJumps, CatchTheRestOfTheGroupMovingAndNothingElse) {
  const FaultCase& c = GetParam();
  const ChaosPlan plan = Plan(c.faults);
  const bool restarted = !c.faults.restarts.empty();
  std::vector<DeviceRecord> records = {
      {"10.0.0.5",
       {{0, DeviceRole::kChild, false}},
       Told(3 * kMs, c.group_moved_at_us, c.group_moved_ms)},
      {"10.0.0.9",
       {{0, DeviceRole::kChild, false}, {kParentFrom, DeviceRole::kParent, true}},
       c.only_the_first_page_moves ? Told(0) : Told(0, c.group_moved_at_us, c.group_moved_ms)},
      {"10.0.0.200", {{0, DeviceRole::kChild, false}}, restarted ? Restarted() : Told(4 * kMs)}};
  const FaultJumpOutcome outcome = ExpectViolations(plan, records, c.invariants);
  EXPECT_EQ(outcome.judged, c.judged);
  EXPECT_EQ(outcome.skipped, c.skipped);
}

scenario::FaultTimeline RestartOf200(int64_t at_us = kRestartAt) {
  scenario::FaultTimeline faults;
  faults.restarts.push_back({"10.0.0.200", at_us, kDown});
  return faults;
}

scenario::FaultTimeline WithPartition(scenario::FaultTimeline faults) {
  faults.partitions.push_back({14 * kS, 16 * kS, {"10.0.0.200"}, {"10.0.0.5", "10.0.0.9"}});
  return faults;
}

// .5's receive refused from 12 s: deaf for a while, it may move when it hears again.
scenario::FaultTimeline WithDeafChild(scenario::FaultTimeline faults) {
  faults.refusals.push_back(
      {"10.0.0.5", 12 * kS, scenario::PlatformOperation::kReceive, 0, 2, PP_ERROR_FAILED});
  return faults;
}

scenario::FaultTimeline StepOfTheParent() {
  scenario::FaultTimeline faults;
  faults.clock_steps.push_back({"10.0.0.9", 30 * kS, 3600 * kS});
  return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Records, ChaosFaultPhaseJumps,
    ::testing::Values(
        // The restarted page starts afresh and then adopts: its own business.
        FaultCase{"ARestartedPageMayStartAfresh", RestartOf200(), INT64_MAX, 0, {}, 1, 0},
        // The issue this check is for: the group follows the newcomer's clock.
        FaultCase{"TheRestMovingWithARestartIsCaught",
                  RestartOf200(),
                  19300 * kMs,
                  -3000,
                  {"fault-page-jump"},
                  1,
                  0},
        FaultCase{"APartitionAroundTheRestartExcusesIt",
                  WithPartition(RestartOf200()),
                  19300 * kMs,
                  -3000,
                  {},
                  0,
                  1},
        // Only .5's page moves here (see the test body), and .5 was deaf.
        FaultCase{"ADeafPageMayMoveWhenItHearsAgain",
                  WithDeafChild(RestartOf200()),
                  19300 * kMs,
                  -3000,
                  {},
                  1,
                  0,
                  true},
        // Before the group has one parent, it is still electing.
        FaultCase{
            "ARestartDuringTheElectionIsNotJudged", RestartOf200(5 * kS), 8 * kS, -3000, {}, 0, 1},
        // A clock step moves nothing, the stepped device's own page included.
        FaultCase{"AClockStepMovingTheGroupIsCaught",
                  StepOfTheParent(),
                  30100 * kMs,
                  50,
                  {"fault-page-jump"},
                  1,
                  0},
        FaultCase{"AClockStepThatMovesNothingPasses", StepOfTheParent(), INT64_MAX, 0, {}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A short schedule (1000 ms, a pass of 1100 ms on 100 ms ticks): the parent
// .9 restarts at 15 s; .5 and .200 go untold for a search period, about three
// passes, until .200 takes over at 18.1 s, `moved_ms` off the group's line.
constexpr int64_t kShortPageMs = 1000;
constexpr int64_t kShortPassMs = 1100;
constexpr int64_t kTakeOverAt = 18100 * kMs;

std::vector<PositionSample> ToldOnShortPasses(int64_t late_us, int64_t moved_ms) {
  std::vector<PositionSample> samples;
  for (int64_t tick = 6500 * kMs; tick <= 70 * kS; tick += 100 * kMs) {
    if (tick >= kRestartAt && tick < kTakeOverAt) continue;
    const int64_t shift_ms = tick >= kTakeOverAt ? moved_ms : 0;
    samples.push_back(
        {tick + late_us, ((tick / kMs + shift_ms) % kShortPassMs + kShortPassMs) % kShortPassMs});
  }
  return samples;
}

struct TakeOverCase {
  const char* name;
  int64_t moved_ms;
  int64_t other_back_at_us;  // when .5 is back from a restart of its own, or 0
  std::vector<std::string> invariants;
  size_t judged;
};

void PrintTo(const TakeOverCase& take_over, std::ostream* out) {
  *out << take_over.name;
}

class ChaosFaultPhaseTakeOver : public ::testing::TestWithParam<TakeOverCase> {};

TEST_P(ChaosFaultPhaseTakeOver, WholePassesUntoldAreNoJumpAndPartOfOneIs) {
  const TakeOverCase& c = GetParam();
  scenario::FaultTimeline faults;
  faults.restarts.push_back({"10.0.0.9", kRestartAt, kDown});
  if (c.other_back_at_us > 0) {
    faults.restarts.push_back({"10.0.0.5", c.other_back_at_us - 100 * kMs, 100 * kMs});
  }
  ChaosPlan plan = Plan(faults);
  plan.groups = {{7, {kShortPageMs}}};
  std::vector<PositionSample> parent;
  for (const auto& sample : ToldOnShortPasses(0, 0)) {
    if (sample.time_us < kRestartAt) parent.push_back(sample);
  }
  parent.push_back({kRestartAt, std::nullopt});
  std::vector<DeviceRecord> records = {
      {"10.0.0.5", {{0, DeviceRole::kChild, false}}, ToldOnShortPasses(3 * kMs, c.moved_ms)},
      {"10.0.0.9",
       {{0, DeviceRole::kChild, false},
        {kParentFrom, DeviceRole::kParent, true},
        {kRestartAt, DeviceRole::kDown, false}},
       parent},
      {"10.0.0.200",
       {{0, DeviceRole::kChild, false}, {kTakeOverAt, DeviceRole::kParent, true}},
       ToldOnShortPasses(0, c.moved_ms)}};
  const FaultJumpOutcome outcome = ExpectViolations(plan, records, c.invariants);
  EXPECT_EQ(outcome.judged, c.judged);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ChaosFaultPhaseTakeOver,
    ::testing::Values(
        TakeOverCase{"TheGroupsLineAcrossUnseenPassesIsNoJump", 0, 0, {}, 1},
        TakeOverCase{"PartOfAPassIsAJump", -300, 0, {"fault-page-jump"}, 1},
        // .5 opens its receiver as the parent goes: it claims the role with its
        // own clock when .200 does, and may win.
        TakeOverCase{
            "AFreshReceiverAtTheParentsGoingExcusesIt", -300, kRestartAt - 3100 * kMs, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChaosFaultPhaseJumps, WrapsAreMarkedWhereTheyHappened) {
  const int64_t pass_us = kShortPassMs * kMs;
  const int64_t untold_us = 300 * kMs;
  // A new pass first told 150 ms in: its wrap is marked 150 ms earlier.
  EXPECT_EQ(
      WithUnseenWraps({{0, 900}, {100 * kMs, 1000}, {350 * kMs, 150}}, pass_us, untold_us),
      (std::vector<PositionSample>{{0, 900}, {100 * kMs, 1000}, {200 * kMs, 0}, {350 * kMs, 150}}));
  // Three passes untold, back on the line: a fall of three passes just before.
  EXPECT_EQ(WithUnseenWraps({{0, 500}, {3300 * kMs, 500}}, pass_us, untold_us),
            (std::vector<PositionSample>{{0, 500},
                                         {3300 * kMs - 2, std::nullopt},
                                         {3300 * kMs - 1, 500 + 3 * kShortPassMs},
                                         {3300 * kMs, 500}}));
  // Told steadily, or untold for less than a pass: nothing is added.
  for (const auto& samples : {std::vector<PositionSample>{{0, 100}, {100 * kMs, 200}},
                              std::vector<PositionSample>{{0, 100}, {500 * kMs, 600}}}) {
    EXPECT_EQ(WithUnseenWraps(samples, pass_us, untold_us), samples);
  }
  EXPECT_EQ(PassUs({kShortPageMs, 1050}), (1100 + 1100) * kMs);
}

TEST(ChaosFaultPhaseJumps, TheReportNamesThePageAndTheFault) {
  const ChaosPlan plan = Plan(RestartOf200());
  std::vector<DeviceRecord> records = {
      {"10.0.0.5", {{0, DeviceRole::kChild, false}}, Told(3 * kMs, 19300 * kMs, -3000)},
      {"10.0.0.9",
       {{0, DeviceRole::kChild, false}, {kParentFrom, DeviceRole::kParent, true}},
       Told(0, 19300 * kMs, -3000)},
      {"10.0.0.200", {{0, DeviceRole::kChild, false}}, Restarted()}};
  std::vector<Violation> violations;
  CheckFaultPhaseJumps(plan, 0, records, violations);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_THAT(violations.front().detail,
              HasSubstr("10.0.0.5's page moved by -3000.000 ms at 19.303 s around the restart of "
                        "10.0.0.200 at 15.000 s"));
}

}  // namespace
}  // namespace fault_jumps_test
}  // namespace chaos
