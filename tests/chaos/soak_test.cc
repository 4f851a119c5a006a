// A shortened soak: long enough to cross the monitoring packet limit (an hour
// of packets) with a restart and a clock step in each hour; the full-length
// run is recorded in docs/RELIABILITY.md.
#include "tools/chaos/soak.h"

#include <gtest/gtest.h>

namespace chaos {
namespace {

TEST(ChaosSoak, TwoHoursKeepTheirBoundsAndFlatMemoryAndCrossTheMonitoringLimit) {
  SoakSettings settings;
  settings.hours = 2;
  // Fewer devices than the full run, to keep CI fast: every other figure is
  // the full run's.
  settings.devices = 4;
  const SoakReport report = RunSoak(settings);
  std::string text;
  for (const auto& hour : report.hours) text += SoakHourText(hour, report);
  EXPECT_TRUE(report.ok()) << SoakSummaryText(report, 0) << text;
  ASSERT_EQ(report.hours.size(), 2u);
  EXPECT_GE(report.monitoring_limit_crossings, 1u) << text;
  EXPECT_LE(report.longest_monitoring_run_packets, 36001);
  for (const auto& hour : report.hours) {
    EXPECT_LE(hour.max_spread_us, report.spread_limit_us) << text;
    EXPECT_FALSE(hour.restarted.empty());
    EXPECT_FALSE(hour.stepped.empty());
  }
  // The first hour restarts the parent: the group carries on under another.
  EXPECT_NE(report.hours[0].restarted.find("(parent)"), std::string::npos) << text;
}

}  // namespace
}  // namespace chaos
