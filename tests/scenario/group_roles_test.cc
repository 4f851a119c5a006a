/*
 * Checks AnalyseGroupRoles on hand-built role histories, one event list per device, each ending at
 * a given run end. The helpers mark Parent and Child events as announced (third field true) and
 * Start and Down as not. Analyse passes pointers to the lists. Each test checks when the group
 * settled on one parent, how many announced changes there were, how many parents remain at the
 * end, and the share of time with exactly one parent.
 */
#include "scenario/group_roles.h"

#include <gtest/gtest.h>

#include "platform/sim/time_units.h"

namespace scenario {
namespace {

// A device coming up as a child; the change is not announced, so it is not counted in
// role_changes.
RoleEvent Start(int64_t time_us) {
  return {time_us, DeviceRole::kChild, false};
}
RoleEvent Parent(int64_t time_us) {
  return {time_us, DeviceRole::kParent, true};
}
RoleEvent Child(int64_t time_us) {
  return {time_us, DeviceRole::kChild, true};
}
RoleEvent Down(int64_t time_us) {
  return {time_us, DeviceRole::kDown, false};
}

// The pointers point into `devices`, so it must stay alive while AnalyseGroupRoles runs.
GroupRoles Analyse(const std::vector<std::vector<RoleEvent>>& devices, int64_t end_us) {
  std::vector<const std::vector<RoleEvent>*> pointers;
  for (const auto& events : devices) pointers.push_back(&events);
  return AnalyseGroupRoles(pointers, end_us);
}

TEST(GroupRoles, AllTimingOutTogetherSettlesWhenTheTieBreakLeavesOne) {
  // Three devices become parents at the same instant; two yield 100 ms later.
  const auto roles =
      Analyse({{Start(0), Parent(3100 * sim::kMillisecondUs), Child(3200 * sim::kMillisecondUs)},
               {Start(0), Parent(3100 * sim::kMillisecondUs), Child(3200 * sim::kMillisecondUs)},
               {Start(0), Parent(3100 * sim::kMillisecondUs)}},
              20 * sim::kSecondUs);
  ASSERT_TRUE(roles.settled_us);
  EXPECT_EQ(*roles.settled_us, 3200 * sim::kMillisecondUs);
  // Three Parent announcements at 3.1 s plus two Child announcements at 3.2 s.
  EXPECT_EQ(roles.role_changes, 5u);
  EXPECT_EQ(roles.parents_at_end, 1u);
  // From settling at 3.2 s to the end at 20 s, one parent holds throughout, so the share is 1.0.
  EXPECT_DOUBLE_EQ(roles.one_parent_share, 1.0);
}

TEST(GroupRoles, ALoneParentThatIsJoinedWithinTheHoldHasNotSettledTheGroup) {
  const auto roles =
      Analyse({{Start(0), Parent(3100 * sim::kMillisecondUs)},
               {Start(0), Parent(3500 * sim::kMillisecondUs), Child(3600 * sim::kMillisecondUs)}},
              20 * sim::kSecondUs);
  ASSERT_TRUE(roles.settled_us);
  // The second device takes the role 400 ms after the first and yields at 3.6 s, so the settling
  // moves from 3.1 s to 3.6 s.
  EXPECT_EQ(*roles.settled_us, 3600 * sim::kMillisecondUs);
}

TEST(GroupRoles, TwoParentsForEverNeverSettle) {
  const auto roles = Analyse({{Start(0), Parent(3100 * sim::kMillisecondUs)},
                              {Start(0), Parent(3100 * sim::kMillisecondUs)}},
                             20 * sim::kSecondUs);
  EXPECT_FALSE(roles.settled_us);
  EXPECT_EQ(roles.parents_at_end, 2u);
  // With no settling the share is 0 rather than being measured over some window.
  EXPECT_EQ(roles.one_parent_share, 0);
}

TEST(GroupRoles, ALoneParentUntilTheEndOfAShortRunCounts) {
  const auto roles = Analyse({{Start(0), Parent(3100 * sim::kMillisecondUs)}, {Start(0)}},
                             3500 * sim::kMillisecondUs);
  ASSERT_TRUE(roles.settled_us);
  // The run ends only 400 ms after the lone parent appears, yet it still counts as settled at 3.1
  // s.
  EXPECT_EQ(*roles.settled_us, 3100 * sim::kMillisecondUs);
}

TEST(GroupRoles, ShareOfOneParentCountsTheSplitAndTheParentGoingDown) {
  // Settled at 4 s; a split gives two parents from 10 s to 12 s; the parent
  // is down from 16 s to 18 s (no parent); 20 s in all.
  const auto roles = Analyse({{Start(0), Parent(4 * sim::kSecondUs), Down(16 * sim::kSecondUs),
                               Start(18 * sim::kSecondUs)},
                              {Start(0), Parent(10 * sim::kSecondUs), Child(12 * sim::kSecondUs),
                               Parent(18 * sim::kSecondUs)}},
                             20 * sim::kSecondUs);
  ASSERT_TRUE(roles.settled_us);
  EXPECT_EQ(*roles.settled_us, 4 * sim::kSecondUs);
  // The share is measured from settling at 4 s to the end at 20 s, 16 s in all. One parent holds
  // throughout except 10–12 s (two parents) and 16–18 s (none), which leaves 12 s of 16.
  EXPECT_DOUBLE_EQ(roles.one_parent_share, 12.0 / 16.0);
  // These are Parent at 4 s, 10 s and 18 s, and Child at 12 s. Down at 16 s and Start at 18 s are
  // not counted.
  EXPECT_EQ(roles.role_changes, 4u);  // announced ones only
  EXPECT_EQ(roles.change_times_us,
            (std::vector<int64_t>{4 * sim::kSecondUs, 10 * sim::kSecondUs, 12 * sim::kSecondUs,
                                  18 * sim::kSecondUs}));
  // At the end the second device is parent and the first restarted as a child.
  EXPECT_EQ(roles.parents_at_end, 1u);
}

}  // namespace
}  // namespace scenario
