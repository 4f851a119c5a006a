// The building blocks under the LAN: addresses, the random generator, the
// scheduler and host clocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/address.h"
#include "platform/sim/clock.h"
#include "platform/sim/lan.h"
#include "platform/sim/random.h"
#include "platform/sim/scheduler.h"

namespace sim {
namespace {

// Each case gives a text, whether it must parse and the value it must parse to. The rejected texts
// are: an octet over 255, three parts, five parts, a trailing space, an empty part, a four-digit
// octet, letters, empty text and a host name.
TEST(AddressTest, ParsesOnlyStrictDottedQuads) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t address;
  };
  for (const Case& c :
       {Case{"10.0.0.3", true, 0x0A000003}, Case{"255.255.255.255", true, 0xFFFFFFFF},
        Case{"0.0.0.0", true, 0}, Case{"256.0.0.1", false, 0}, Case{"10.0.0", false, 0},
        Case{"10.0.0.3.4", false, 0}, Case{"10.0.0.3 ", false, 0}, Case{"10..0.3", false, 0},
        Case{"1000.0.0.1", false, 0}, Case{"a.b.c.d", false, 0}, Case{"", false, 0},
        Case{"localhost", false, 0}}) {
    const auto parsed = ParseIpv4(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    // The value is compared only when the case should parse and did. A wrong validity is then
    // reported once, by the check above, and an empty optional is never dereferenced.
    if (c.valid && parsed) {
      EXPECT_EQ(*parsed, c.address) << c.text;
    }
  }
  // Formatting is the reverse of the first parse case: the host-order value goes back to dotted
  // form, with the port after a colon.
  EXPECT_EQ(FormatEndpoint(0x0A000003, 47475), "10.0.0.3:47475");
}

TEST(AddressTest, BroadcastMeansAllOnesOrTheSendersOwnSubnetBroadcast) {
  const uint32_t sender = *ParseIpv4("10.0.0.3");
  EXPECT_TRUE(IsBroadcastFrom(sender, *ParseIpv4("255.255.255.255")));
  EXPECT_TRUE(IsBroadcastFrom(sender, *ParseIpv4("10.0.0.255")));
  EXPECT_FALSE(IsBroadcastFrom(sender, *ParseIpv4("10.0.1.255")));
  EXPECT_FALSE(IsBroadcastFrom(sender, *ParseIpv4("10.0.0.4")));
}

TEST(RandomTest, TheSameSeedGivesTheSameSequenceAndAnotherSeedAnother) {
  Random a(42), b(42), c(43);
  std::vector<uint64_t> from_a, from_b, from_c;
  for (int i = 0; i < 8; ++i) {
    from_a.push_back(a.Next());
    from_b.push_back(b.Next());
    from_c.push_back(c.Next());
  }
  EXPECT_EQ(from_a, from_b);
  // Seeds 42 and 43 differ only in the lowest bit, so this also catches a generator that ignores
  // that bit.
  EXPECT_NE(from_a, from_c);
}

TEST(RandomTest, DrawsStayInTheirRanges) {
  Random random(7);
  // Ten thousand rounds make an out-of-range draw likely to show. UniformInt must include both
  // bounds, -3 and 3, while NextDouble must stay below 1.0.
  for (int i = 0; i < 10000; ++i) {
    const int64_t value = random.UniformInt(-3, 3);
    ASSERT_GE(value, -3);
    ASSERT_LE(value, 3);
    const double unit = random.NextDouble();
    ASSERT_GE(unit, 0.0);
    ASSERT_LT(unit, 1.0);
    ASSERT_GE(random.Exponential(100), 0);
  }
  // Chance(0) must never hit and Chance(1) must always hit, which pins the comparison at both
  // edges.
  EXPECT_FALSE(random.Chance(0));
  EXPECT_TRUE(random.Chance(1));
}

TEST(SchedulerTest, RunsByDueTimeAndInSchedulingOrderAtEqualTimes) {
  Scheduler scheduler;
  std::string order;
  scheduler.At(20, [&] { order += "c"; });
  scheduler.At(10, [&] {
    order += "a";
    // Due now, but after "b", which was scheduled for this time earlier.
    scheduler.After(0, [&] { order += "d"; });
  });
  scheduler.At(10, [&] {
    order += "b";
    scheduler.At(5, [&] { order += "e"; });  // the past means now, after "d"
  });
  // Runs until RunNext reports nothing left. The clock ends at 20, the due time of the last
  // action.
  while (scheduler.RunNext()) {
  }
  // At 10, "a" runs and queues "d" for now. "b" runs next and queues "e" for 5, which counts as
  // now. "d" and then "e" follow in scheduling order, and "c" runs at 20.
  EXPECT_EQ(order, "abdec");
  EXPECT_EQ(scheduler.now_us(), 20);
  // Five actions in all: the three scheduled up front and the two scheduled from inside them.
  EXPECT_EQ(scheduler.actions_run(), 5u);
}

TEST(HostClockTest, ReadsOffsetDriftAndStepsAsAFunctionOfVirtualTime) {
  constexpr int64_t kEpoch = 1'000'000'000'000;
  // The reading starts at the epoch plus the 5 s offset. It gains drift_ppm microseconds per
  // second of virtual time, so 100 ppm over 10 s adds 1000 us.
  HostClock clock(kEpoch, /*offset_us=*/5 * kSecondUs, /*drift_ppm=*/100);
  // From 20 s the reading drops by 2 s, and the drift gained before the step is kept.
  clock.StepAt(20 * kSecondUs, -2 * kSecondUs);
  // Only virtual time after 30 s runs at -50 ppm. The 3000 us gained by then stays, and 10 s more
  // takes 500 off.
  clock.SetDriftFrom(30 * kSecondUs, -50);
  struct Case {
    int64_t virtual_us;
    int64_t expected;
  };
  for (const Case& c : {
           Case{0, kEpoch + 5 * kSecondUs},
           Case{10 * kSecondUs, kEpoch + 15 * kSecondUs + 1000},          // +100 ppm of 10 s
           Case{20 * kSecondUs - 1, kEpoch + 25 * kSecondUs - 1 + 1999},  // just before the step
           Case{20 * kSecondUs, kEpoch + 23 * kSecondUs + 2000},          // stepped back 2 s
           Case{30 * kSecondUs, kEpoch + 33 * kSecondUs + 3000},          // drift changes here
           Case{40 * kSecondUs, kEpoch + 43 * kSecondUs + 3000 - 500},    // -50 ppm of 10 s
       }) {
    // Just before the step, 100 ppm of 19999999 us is 1999.9999, and the expected 1999 drops the
    // fraction.
    EXPECT_EQ(clock.WallAt(c.virtual_us), c.expected) << "at " << c.virtual_us;
  }
}

TEST(SeedTest, TheEnvironmentCanReplayASeedInDecimalOrHex) {
  ::unsetenv("PW_SIM_SEED");
  // With the variable unset, the default comes back. Both a 0x hex form and plain decimal are
  // read. Text that is neither falls back to the default.
  EXPECT_EQ(SeedFromEnvironment(5), 5u);
  ::setenv("PW_SIM_SEED", "0x2a", 1);
  EXPECT_EQ(SeedFromEnvironment(5), 42u);
  ::setenv("PW_SIM_SEED", "17", 1);
  EXPECT_EQ(SeedFromEnvironment(5), 17u);
  ::setenv("PW_SIM_SEED", "nonsense", 1);
  EXPECT_EQ(SeedFromEnvironment(5), 5u);
  ::unsetenv("PW_SIM_SEED");
  // The variable was cleared just before, so later tests in the process read no leftover seed.
  // SeedText names the seed in hex together with the exact setting that replays it.
  LanOptions options;
  options.seed = 42;
  EXPECT_EQ(Lan(options).SeedText(), "seed 0x2a (replay with PW_SIM_SEED=0x2a)");
}

}  // namespace
}  // namespace sim
