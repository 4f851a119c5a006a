// The checks on hand-made records: what they let through and what they catch.
#include "tools/chaos/invariants.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace chaos {
namespace {

using scenario::DeviceRole;
using ::testing::HasSubstr;

constexpr int64_t kQ = 20 * sim::kSecondUs;
constexpr int64_t kEnd = 50 * sim::kSecondUs;
constexpr int64_t kMs = sim::kMillisecondUs;

GroupBounds Bounds() {
  GroupBounds bounds;
  bounds.quiet_from_us = kQ;
  bounds.delay_us = 4 * kMs;
  bounds.devices = 3;
  bounds.order_from_us = kQ + 3300 * kMs;
  bounds.one_parent_by_us = kQ + 6700 * kMs;
  bounds.spread_from_us = kQ + 6900 * kMs;
  bounds.spread_limit_us = 6 * kMs;
  bounds.wrap_allowance_us = 0;
  bounds.wrap_window_us = 104 * kMs;
  return bounds;
}

scenario::RoleEvent Event(int64_t time_us, DeviceRole role) {
  return {time_us, role, time_us > 0};
}

std::vector<DeviceRecord> Group(std::vector<std::vector<scenario::RoleEvent>> roles) {
  std::vector<DeviceRecord> group;
  const char* addresses[] = {"10.0.0.5", "10.0.0.9", "10.0.0.200"};
  for (size_t i = 0; i < roles.size(); ++i) group.push_back({addresses[i], roles[i], {}});
  return group;
}

std::vector<std::string> Invariants(const std::vector<Violation>& violations) {
  std::vector<std::string> names;
  for (const auto& violation : violations) names.push_back(violation.invariant);
  return names;
}

// ---- election ------------------------------------------------------------------

TEST(ChaosElection, OneParentFromTheBoundOnPasses) {
  std::vector<Violation> violations;
  const auto outcome = CheckElection(
      Group({{Event(0, DeviceRole::kChild)},
             {Event(0, DeviceRole::kChild), Event(kQ + 5 * sim::kSecondUs, DeviceRole::kParent)},
             {Event(0, DeviceRole::kChild)}}),
      Bounds(), kEnd, violations);
  EXPECT_TRUE(violations.empty());
  EXPECT_EQ(outcome.parent_at_end, 1u);
  EXPECT_EQ(outcome.settled_us, kQ + 5 * sim::kSecondUs);
}

TEST(ChaosElection, ALowerParentIsFineWhenNoHigherDeviceHeldTheRoleSinceTheOrderBound) {
  // .200 was the parent before the faults ended, came back from a restart as
  // a child and heard .9 in place: the protocol keeps .9.
  std::vector<Violation> violations;
  const auto outcome = CheckElection(
      Group({{Event(0, DeviceRole::kChild)},
             {Event(0, DeviceRole::kChild), Event(kQ - 3 * sim::kSecondUs, DeviceRole::kParent)},
             {Event(0, DeviceRole::kParent), Event(kQ - 5 * sim::kSecondUs, DeviceRole::kDown),
              Event(kQ - 4 * sim::kSecondUs, DeviceRole::kChild)}}),
      Bounds(), kEnd, violations);
  EXPECT_TRUE(violations.empty()) << violations.front().detail;
  EXPECT_EQ(outcome.parent_at_end, 1u);
}

struct ElectionCase {
  const char* name;
  std::vector<std::vector<scenario::RoleEvent>> roles;
  std::vector<std::string> invariants;
  const char* detail;
};

void PrintTo(const ElectionCase& election, std::ostream* out) {
  *out << election.name;
}

class ChaosElectionCatches : public ::testing::TestWithParam<ElectionCase> {};

TEST_P(ChaosElectionCatches, Violations) {
  std::vector<Violation> violations;
  CheckElection(Group(GetParam().roles), Bounds(), kEnd, violations);
  EXPECT_EQ(Invariants(violations), GetParam().invariants);
  ASSERT_FALSE(violations.empty());
  EXPECT_THAT(violations.front().detail, HasSubstr(GetParam().detail));
}

INSTANTIATE_TEST_SUITE_P(
    Records, ChaosElectionCatches,
    ::testing::Values(
        ElectionCase{"TwoParentsToTheEnd",
                     {{Event(0, DeviceRole::kChild), Event(kQ, DeviceRole::kParent)},
                      {Event(0, DeviceRole::kChild), Event(kQ, DeviceRole::kParent)},
                      {Event(0, DeviceRole::kChild)}},
                     {"one-parent"},
                     "2 parents at the bound"},
        ElectionCase{"NoParent",
                     {{Event(0, DeviceRole::kChild)},
                      {Event(0, DeviceRole::kChild)},
                      {Event(0, DeviceRole::kChild)}},
                     {"one-parent"},
                     "0 parents at the bound"},
        ElectionCase{
            "ARoleFlipAfterTheBound",
            {{Event(0, DeviceRole::kChild), Event(kQ, DeviceRole::kParent)},
             {Event(0, DeviceRole::kChild)},
             {Event(0, DeviceRole::kChild), Event(kQ + 9 * sim::kSecondUs, DeviceRole::kParent),
              Event(kQ + 12100 * kMs, DeviceRole::kChild)}},
            {"one-parent", "parent-order"},
            "2 role changes after the bound"},
        // .200 held the role after the order bound and gave it to .9: only
        // a higher parent's packet can do that.
        ElectionCase{
            "AHigherParentGaveWay",
            {{Event(0, DeviceRole::kChild)},
             {Event(0, DeviceRole::kChild), Event(kQ + 3 * sim::kSecondUs, DeviceRole::kParent)},
             {Event(0, DeviceRole::kChild), Event(kQ + 3400 * kMs, DeviceRole::kParent),
              Event(kQ + 3500 * kMs, DeviceRole::kChild)}},
            {"parent-order"},
            "the parent at the end is 10.0.0.9, but 10.0.0.200 was a parent"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- spread --------------------------------------------------------------------

// Positions told to each page every 100 ms from `from_us` to the end, as a
// parent on a clean wire would tell them: position = time since `zero_us`,
// each page `late_us` after the parent's tick, in passes of `pass_ms`.
std::vector<scenario::PositionSample> Told(int64_t late_us, int64_t pass_ms, int64_t zero_us = 0) {
  std::vector<scenario::PositionSample> samples;
  for (int64_t tick = kQ; tick <= kEnd; tick += 100 * kMs) {
    const int64_t position_ms = ((tick - zero_us) / kMs) % pass_ms;
    samples.push_back({tick + late_us, position_ms});
  }
  return samples;
}

std::vector<DeviceRecord> Pages(std::vector<std::vector<scenario::PositionSample>> told) {
  std::vector<DeviceRecord> group;
  for (size_t i = 0; i < told.size(); ++i) {
    group.push_back({"10.0.0." + std::to_string(i + 1), {}, std::move(told[i])});
  }
  return group;
}

TEST(ChaosSpread, PagesADelayApartPassEvenAcrossPassesLongerThanTheSchedule) {
  // Passes of 7.3 s for a schedule of 7 s: the wrap jumps 7.3 s.
  std::vector<Violation> violations;
  const auto outcome =
      CheckSpread(Pages({Told(20, 7300), Told(3 * kMs, 7300), Told(4 * kMs, 7300)}), 0, 7000,
                  Bounds(), kEnd, violations);
  EXPECT_TRUE(violations.empty()) << violations.front().detail;
  EXPECT_EQ(outcome.max_spread_us, 4 * kMs - 20);
  EXPECT_GE(outcome.wraps, 3u);
  EXPECT_LE(outcome.longest_silence_us, 100 * kMs);
}

TEST(ChaosSpread, APageBehindByMoreThanTheLimitIsCaught) {
  std::vector<Violation> violations;
  CheckSpread(Pages({Told(20, 7300), Told(3 * kMs, 7300, 7 * kMs)}), 0, 7000, Bounds(), kEnd,
              violations);
  ASSERT_EQ(Invariants(violations), std::vector<std::string>{"sync-spread"});
  EXPECT_THAT(violations.front().detail, HasSubstr("spread 9.980 ms over the limit 6.000 ms"));
}

TEST(ChaosSpread, APageThatHearsNothingForTooLongIsCaught) {
  auto deaf = Told(3 * kMs, 7300);
  deaf.erase(deaf.begin() + 100, deaf.begin() + 103);  // three ticks missing
  std::vector<Violation> violations;
  const auto outcome =
      CheckSpread(Pages({Told(20, 7300), deaf}), 0, 7000, Bounds(), kEnd, violations);
  ASSERT_EQ(Invariants(violations), std::vector<std::string>{"page-freshness"});
  EXPECT_EQ(outcome.longest_silence_us, 400 * kMs);
}

TEST(ChaosSpread, PacketsLostAroundAWrapAreNoSpread) {
  // The parent's page misses the tick before its wrap at 29.2 s, another
  // page the wrap's tick and the next: on a lossy wire both go on from what
  // they were told last.
  const auto without = [](std::vector<scenario::PositionSample> samples,
                          std::vector<int64_t> ticks_ms) {
    std::erase_if(samples, [&](const scenario::PositionSample& sample) {
      return std::find(ticks_ms.begin(), ticks_ms.end(), sample.time_us / kMs) != ticks_ms.end();
    });
    return samples;
  };
  std::vector<Violation> violations;
  const auto outcome = CheckSpread(
      Pages({without(Told(0, 7300), {29100}), without(Told(3 * kMs, 7300), {29203, 29303})}), 0,
      7000, Bounds(), kEnd, violations);
  EXPECT_EQ(Invariants(violations), std::vector<std::string>{"page-freshness"});
  EXPECT_LE(outcome.max_spread_near_wrap_us, 3 * kMs);
}

// ---- page jumps ----------------------------------------------------------------

// Told(), but from `at_us` on every position is `step_ms` further on: a page
// moved other than with time.
std::vector<scenario::PositionSample> Stepped(int64_t late_us, int64_t at_us, int64_t step_ms) {
  auto samples = Told(late_us, 7300);
  for (auto& sample : samples) {
    if (sample.time_us >= at_us) sample.position_ms = (*sample.position_ms + step_ms + 7300) % 7300;
  }
  return samples;
}

// Told(3 ms), and at 29.2035 s, just after the page was told the new pass at
// 29.203 s, a position from the old pass (7299 ms).
std::vector<scenario::PositionSample> WithLatePacketAfterTheWrap() {
  auto samples = Told(3 * kMs, 7300);
  const auto after = std::find_if(samples.begin(), samples.end(),
                                  [](const auto& sample) { return sample.time_us > 29203 * kMs; });
  samples.insert(after, {29203 * kMs + 500, 7299});
  return samples;
}

struct JumpCase {
  const char* name;
  std::vector<std::vector<scenario::PositionSample>> told;
  std::vector<std::string> invariants;
  int64_t largest_jump_us;
};

void PrintTo(const JumpCase& jump, std::ostream* out) {
  *out << jump.name;
}

class ChaosNoPageJumps : public ::testing::TestWithParam<JumpCase> {};

TEST_P(ChaosNoPageJumps, BeyondTheSpreadLimitIsCaught) {
  std::vector<Violation> spread_violations;
  std::vector<Violation> violations;
  const auto pages = Pages(GetParam().told);
  CheckSpread(pages, 0, 7000, Bounds(), kEnd, spread_violations);
  const auto outcome = CheckNoPageJumps(pages, 0, 7000, Bounds(), kEnd, violations);
  EXPECT_EQ(Invariants(violations), GetParam().invariants);
  EXPECT_EQ(outcome.largest_jump_us, GetParam().largest_jump_us);
  EXPECT_TRUE(spread_violations.empty()) << "a jump the spread check cannot see";
}

constexpr int64_t kStepAt = kQ + 12 * sim::kSecondUs + 50 * kMs;

INSTANTIATE_TEST_SUITE_P(
    Records, ChaosNoPageJumps,
    ::testing::Values(
        // Passes of 7.3 s for a schedule of 7 s: each wrap falls 7.3 s.
        JumpCase{"PagesADelayApartAcrossPassWraps",
                 {Told(20, 7300), Told(3 * kMs, 7300), Told(4 * kMs, 7300)},
                 {},
                 0},
        JumpCase{
            "APageSteppingWithinTheLimit", {Told(20, 7300), Stepped(20, kStepAt, 5)}, {}, 5 * kMs},
        // A restart or a clock step that moves the whole group: every page
        // jumps, the spread stays nil.
        JumpCase{"TheWholeGroupMovingBack",
                 {Stepped(20, kStepAt, -50), Stepped(20, kStepAt, -50)},
                 {"page-jump"},
                 -50 * kMs},
        JumpCase{"TheWholeGroupMovingAheadJustPastTheLimit",
                 {Stepped(20, kStepAt, 7), Stepped(20, kStepAt, 7)},
                 {"page-jump"},
                 7 * kMs},
        // A packet sent just before the wrap arrives after a fresher one:
        // the page goes back into the old pass and on again, 1.5 ms off.
        JumpCase{"APageToldAnOldPassPositionJustAfterTheWrap",
                 {Told(20, 7300), WithLatePacketAfterTheWrap()},
                 {},
                 -1500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChaosPageJumps, APageLeftUntoldAcrossAWrapIsJudgedLessTheWrap) {
  // No position from 28.5 s to 30 s, across the wrap at 29.2 s (a closed
  // receiver in a fault phase); then one that is a whole pass back.
  auto untold = Told(3 * kMs, 7300);
  std::erase_if(untold, [](const scenario::PositionSample& sample) {
    return sample.time_us > 28500 * kMs && sample.time_us < 30 * sim::kSecondUs;
  });
  const JumpWindow window{kQ, kEnd - 104 * kMs, 6 * kMs, 104 * kMs, 0};
  const auto reference = Told(20, 7300);
  const PageJumps found = FindPageJumps(Pages({reference, untold}), reference, 7000, window);
  EXPECT_EQ(found.over_limit, 0u) << found.first.address << " " << found.first.moved_us;
  EXPECT_EQ(found.largest.largest_jump_us, 0);

  // Moved by 50 ms while untold: still caught.
  for (auto& sample : untold) {
    if (sample.time_us > 30 * sim::kSecondUs)
      *sample.position_ms = (*sample.position_ms + 50) % 7300;
  }
  const PageJumps moved = FindPageJumps(Pages({reference, untold}), reference, 7000, window);
  EXPECT_EQ(moved.over_limit, 1u);
  EXPECT_EQ(moved.first.moved_us, 50 * kMs);
}

TEST(ChaosPageJumps, AnOldPassToldAfterTheWrapThenTheNewOneLaterIsNoJump) {
  // On a wire of up to 120 ms: the parent's packet of 29.1 s (7200 ms) reaches
  // the page 10 ms after the parent's wrap at 29.2 s; the next one it hears,
  // of 29.4 s, 25 ms late, is more than the wrap window after the wrap.
  auto late = Told(3 * kMs, 7300);
  std::erase_if(late, [](const scenario::PositionSample& sample) {
    return sample.time_us > 29103 * kMs && sample.time_us < 29500 * kMs;
  });
  const auto after = std::find_if(late.begin(), late.end(),
                                  [](const auto& sample) { return sample.time_us > 29103 * kMs; });
  late.insert(after, {{29210 * kMs, 7200}, {29425 * kMs, 200}});
  const JumpWindow window{kQ, kEnd - 220 * kMs, 244 * kMs, 220 * kMs, 0};
  const auto reference = Told(20, 7300);
  const PageJumps found = FindPageJumps(Pages({reference, late}), reference, 7000, window);
  EXPECT_EQ(found.over_limit, 0u) << found.first.address << " " << found.first.moved_us;
  EXPECT_EQ(found.largest.largest_jump_us, -107 * kMs);  // the late packet
}

// ---- memory ------------------------------------------------------------------

TEST(ChaosMemory, GrowthBeyondTheAllowanceIsCaught) {
  const MemoryAllowance allowance{16 * 1024, 64};
  std::vector<Violation> violations;
  CheckMemory({10, 100000, 40}, {30, 100000 + 16 * 1024, 104}, allowance, violations);
  EXPECT_TRUE(violations.empty());
  CheckMemory({10, 100000, 40}, {30, 100001 + 16 * 1024, 105}, allowance, violations);
  EXPECT_EQ(Invariants(violations), (std::vector<std::string>{"memory", "memory"}));
}

}  // namespace
}  // namespace chaos
