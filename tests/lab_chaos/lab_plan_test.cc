// What a seed's lab plan may hold: every fault inside the fault phase, a
// quiet phase long enough for the bounds, and device clocks only where a real
// device's can be.
#include "tools/lab_chaos/lab_plan.h"

#include <gtest/gtest.h>

#include "tools/chaos/bounds.h"

namespace lab_chaos {
namespace {

TEST(LabPlan, TheSameSeedGivesTheSamePlanAndAnotherSeedAnother) {
  const LabPlanSettings settings;
  // The description stands for the plan: the same text for seed 7 twice, different text for seed
  // 8.
  EXPECT_EQ(DescribeLabPlan(MakeLabPlan(7, settings)), DescribeLabPlan(MakeLabPlan(7, settings)));
  EXPECT_NE(DescribeLabPlan(MakeLabPlan(7, settings)), DescribeLabPlan(MakeLabPlan(8, settings)));
}

TEST(LabPlan, EverySeedKeepsItsFaultsInTheFaultPhaseAndItsLengthAsAsked) {
  // Three run lengths, each with 200 seeds.
  for (const int64_t run_ms : {40000, 60000, 300000}) {
    for (uint64_t seed = 1; seed <= 200; ++seed) {
      const LabPlan plan = MakeLabPlan(seed, {.run_ms = run_ms});
      SCOPED_TRACE(DescribeLabPlan(plan));
      ASSERT_GE(plan.base.devices.size(), 3u);
      ASSERT_LE(plan.base.devices.size(), 10u);
      EXPECT_EQ(plan.end_ms(), run_ms);
      // At least 22 s of quiet phase remain before the end, whatever the run length.
      EXPECT_GE(plan.end_ms() - plan.quiet_from_ms(), 22000);
      // An empty precondition message means the chaos bounds can be derived from the base
      // scenario.
      EXPECT_EQ(chaos::DerivationPrecondition(plan.base), "");
      EXPECT_TRUE(plan.base.faults.refusals.empty()) << "needs the simulated platform";
      const int64_t quiet = plan.quiet_from_ms();
      // Every timed fault must end, start plus length, no later than the start of the quiet phase;
      // bad lines have only a start.
      for (const auto& freeze : plan.freezes) EXPECT_LE(freeze.at_ms + freeze.for_ms, quiet);
      for (const auto& deaf : plan.deaf_pages) EXPECT_LE(deaf.at_ms + deaf.for_ms, quiet);
      for (const auto& flood : plan.floods) EXPECT_LE(flood.at_ms + flood.for_ms, quiet);
      for (const auto& bad : plan.bad_lines) EXPECT_LE(bad.at_ms, quiet);
      for (const auto& limit : plan.rate_limits) EXPECT_LE(limit.until_ms, quiet);
      if (plan.freeze_cuebell) {
        // The cuebell freeze is checked as lasting 2000 ms from its start.
        EXPECT_LE(plan.cuebell_freeze_at_ms + 2000, quiet);
      }
      for (const auto& clock : plan.wall_clocks) {
        EXPECT_LT(clock.device, plan.base.devices.size());
        EXPECT_LE(clock.at_ms, quiet);
        // Each clock change names an existing device, happens before the quiet phase, and uses an
        // offset that passes the plausibility test below.
        EXPECT_TRUE(IsPlausibleWallOffset(clock.offset_ms)) << clock.offset_ms;
        EXPECT_EQ(clock.offset_ms % 1000, 0) << "the clock file takes whole seconds";
      }
    }
  }
}

TEST(LabPlan, AWallClockMayBeBehindOrWellAheadButNotAFewSecondsAhead) {
  // A clock behind by any amount, or not off at all, is plausible. 1 s and 10 s ahead are not, but
  // 11 s ahead is.
  for (const auto& [offset_ms, plausible] : std::vector<std::pair<int64_t, bool>>{{-3600000, true},
                                                                                  {-1000, true},
                                                                                  {0, true},
                                                                                  {1000, false},
                                                                                  {10000, false},
                                                                                  {11000, true}}) {
    EXPECT_EQ(IsPlausibleWallOffset(offset_ms), plausible) << offset_ms;
  }
}

}  // namespace
}  // namespace lab_chaos
