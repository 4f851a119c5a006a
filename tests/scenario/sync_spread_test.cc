#include "scenario/sync_spread.h"

#include <gtest/gtest.h>

#include "platform/sim/time_units.h"

#include <numeric>

namespace scenario {
namespace {

constexpr int64_t kNoWrap = 0;

std::vector<const PositionTrack*> Tracks(const std::vector<PositionTrack>& tracks) {
  std::vector<const PositionTrack*> out;
  for (const auto& track : tracks) out.push_back(&track);
  return out;
}

TEST(SyncSpread, ExtrapolatesEachPageFromWhenItWasLastTold) {
  const std::vector<PositionTrack> tracks = {
      {{900 * sim::kMillisecondUs, 900},
       {1000 * sim::kMillisecondUs, 1000}},  // told 1000 ms at 1.000 s
      {{1050 * sim::kMillisecondUs, 1010}},  // told 1010 ms at 1.050 s
      {{1200 * sim::kMillisecondUs, 5000}},  // told after the instant: does not count
  };
  const auto point = SpreadAt(Tracks(tracks), 1100 * sim::kMillisecondUs, kNoWrap);
  ASSERT_TRUE(point);
  // 1000 + 100 against 1010 + 50.
  EXPECT_EQ(point->spread_us, 40 * sim::kMillisecondUs);
  EXPECT_EQ(point->pages, 2u);
}

TEST(SyncSpread, ComparesPositionsAroundTheSchedule) {
  const std::vector<PositionTrack> tracks = {
      {{0, 29990}},
      {{0, 5}},
      {{0, 30010}},  // just past the end of a pass that has not restarted yet
  };
  // Around a 30 s schedule the three lie within 20 ms; on a line they do not.
  EXPECT_EQ(SpreadAt(Tracks(tracks), 0, 30000)->spread_us, 20 * sim::kMillisecondUs);
  EXPECT_EQ(SpreadAt(Tracks(tracks), 0, kNoWrap)->spread_us, 30005 * sim::kMillisecondUs);
}

// Around a wrap: a 30 s schedule whose pass lasted longer, as a page ends at
// the first tick after its duration.
struct WrapCase {
  const char* what;
  std::vector<PositionTrack> tracks;
  int64_t at_ms;
  int64_t spread_ms;
};

constexpr int64_t kMs = sim::kMillisecondUs;

class SyncSpreadAroundWrap : public testing::TestWithParam<WrapCase> {};

TEST_P(SyncSpreadAroundWrap, ComparesAroundThePassThePagesPlayed) {
  const WrapCase& c = GetParam();
  const auto point = SpreadAt(Tracks(c.tracks), c.at_ms * kMs, 30000);
  ASSERT_TRUE(point) << c.what;
  EXPECT_EQ(point->spread_us, c.spread_ms * kMs) << c.what;
  const auto series = SpreadSeries(Tracks(c.tracks), 0, c.at_ms * kMs, kMs, 30000);
  ASSERT_FALSE(series.empty()) << c.what;
  EXPECT_EQ(series.back().spread_us, point->spread_us) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncSpreadAroundWrap,
    testing::Values(
        // The parent wrapped at 30123 ms; the child, 3 ms behind, not yet: 30140 against 20.
        WrapCase{
            "parent wrapped with overshoot", {{{0, 30023}, {100 * kMs, 0}}, {{0, 30020}}}, 120, 3},
        // The child was told the new pass first, at 30110 ms: 5 against the parent's 30118.
        WrapCase{"child wrapped first", {{{0, 30023}}, {{0, 30020}, {90 * kMs, 0}}}, 95, 3},
        WrapCase{
            "both wrapped", {{{0, 30023}, {100 * kMs, 0}}, {{0, 30020}, {103 * kMs, 0}}}, 150, 3},
        // A fall before the schedule's end (a restart) is no wrap: around 30000, 10 against 30090.
        WrapCase{"a restart is no wrap", {{{0, 20000}, {100 * kMs, 10}}, {{0, 29990}}}, 100, 80},
        WrapCase{"no wrap yet", {{{0, 29990}}, {{0, 5}}}, 0, 15}));

TEST(SyncSpread, APageWithoutAPositionDoesNotCount) {
  const std::vector<PositionTrack> tracks = {
      {{0, 100}, {500 * sim::kMillisecondUs, std::nullopt}},  // went down at 0.5 s
      {{0, 180}},
      {},  // never told
  };
  EXPECT_EQ(SpreadAt(Tracks(tracks), 400 * sim::kMillisecondUs, kNoWrap)->spread_us,
            80 * sim::kMillisecondUs);
  EXPECT_FALSE(SpreadAt(Tracks(tracks), 500 * sim::kMillisecondUs, kNoWrap));
}

TEST(SyncSpread, SeriesHasAPointAtEachInstantWithTwoPositions) {
  const std::vector<PositionTrack> tracks = {
      {{0, 0}, {250 * sim::kMillisecondUs, 260}},
      {{150 * sim::kMillisecondUs, 150},
       {300 * sim::kMillisecondUs, std::nullopt},
       {420 * sim::kMillisecondUs, 420}},
  };
  const auto series = SpreadSeries(Tracks(tracks), 0, 500 * sim::kMillisecondUs,
                                   100 * sim::kMillisecondUs, kNoWrap);
  // 0: one page; 100: one page; 200: 200 vs 200; 300 and 400: one page; 500: 510 vs 500.
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].time_us, 200 * sim::kMillisecondUs);
  EXPECT_EQ(series[0].spread_us, 0);
  EXPECT_EQ(series[1].time_us, 500 * sim::kMillisecondUs);
  EXPECT_EQ(series[1].spread_us, 10 * sim::kMillisecondUs);
  // The cursor walk gives what the one-off computation gives.
  for (const auto& point : series) {
    EXPECT_EQ(SpreadAt(Tracks(tracks), point.time_us, kNoWrap)->spread_us, point.spread_us);
  }
}

TEST(SyncSpread, SummaryUsesNearestRankPercentilesFromTheGivenTime) {
  std::vector<SpreadPoint> points;
  points.push_back({0, 1000000, 2});  // before settling: left out
  for (int64_t i = 1; i <= 200; ++i) points.push_back({i * 100 * sim::kMillisecondUs, i, 2});
  const auto summary = Summarize(points, 100 * sim::kMillisecondUs);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->instants, 200u);
  EXPECT_EQ(summary->p50_us, 100);
  EXPECT_EQ(summary->p99_us, 198);
  EXPECT_EQ(summary->max_us, 200);

  EXPECT_FALSE(Summarize(points, 100000 * sim::kMillisecondUs));
  const auto single = Summarize({{0, 7, 2}}, 0);
  EXPECT_EQ(single->p50_us, 7);
  EXPECT_EQ(single->p99_us, 7);
}

}  // namespace
}  // namespace scenario
