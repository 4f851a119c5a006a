// A lab page's records from the lines of its module, without a process: the
// positions taken back to the machine's clock however the device's clock was
// set, roles, and what the page sends back.
#include "tools/lab_chaos/lab_page.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace lab_chaos {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kWallStartUs = 1'800'000'000'000'000;

class LabPageTest : public testing::Test {
 protected:
  LabPageTest() : page_("10.0.0.7", 5, {1000, 2000}, {start_, kWallStartUs}) {}

  // A play-time line whose position held `held_ms` after the start on a
  // device clock `offset_ms` off, read `read_ms` after the start.
  void PlayTime(int64_t position_ms, int64_t held_ms, int64_t offset_ms, int64_t read_ms) {
    const int64_t clock_us = kWallStartUs + (held_ms + offset_ms) * 1000;
    char line[200];
    std::snprintf(
        line, sizeof line,
        R"({"SET_PLAYTIME":"%lld","SET_ELAPSED_PAGES_PLAYTIME":"0","PLAYTIME_CLOCK":"%lld.%03lld"})",
        static_cast<long long>(position_ms), static_cast<long long>(clock_us / 1000),
        static_cast<long long>(clock_us % 1000));
    page_.OnLine(line, start_ + milliseconds(read_ms));
  }

  const lab::Clock::time_point start_ = lab::Clock::now();
  LabPage page_;
};

TEST_F(LabPageTest, PositionsAreDatedOnTheMachinesClockWhateverTheDevicesClockSays) {
  page_.Attach(nullptr, start_);
  page_.ClockSet(-3600000, start_ + milliseconds(1000));
  PlayTime(100, 900, 0, 905);
  PlayTime(200, 1000, 0, 1003);  // told just before the step, read after it
  PlayTime(300, 1100, -3600000, 1104);
  page_.ClockSet(86400000, start_ + milliseconds(2000));
  PlayTime(1300, 2100, 86400000, 2101);
  const chaos::DeviceRecord record = page_.Record();
  ASSERT_EQ(record.positions.size(), 4u);
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {900000, 100}, {1000000, 200}, {1100000, 300}, {2100000, 1300}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(record.positions[i].time_us, expected[i].first) << i;
    EXPECT_EQ(record.positions[i].position_ms, expected[i].second) << i;
  }
}

TEST_F(LabPageTest, ANegativePlayTimeIsRecordedAsThePassStartItNames) {
  page_.Attach(nullptr, start_);
  PlayTime(1750, 5000, 0, 5001);  // the first page of a pass, near its end
  // A datagram that arrived 244 ms before the tick that began the next pass,
  // taken in after that tick.
  PlayTime(-244, 5006, 0, 5300);
  PlayTime(-6000, 5400, 0, 5401);  // too far back to be that: left as told
  const chaos::DeviceRecord record = page_.Record();
  ASSERT_EQ(record.positions.size(), 3u);
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {5000000, 1750}, {5250000, 0}, {5400000, -6000}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(record.positions[i].time_us, expected[i].first) << i;
    EXPECT_EQ(record.positions[i].position_ms, expected[i].second) << i;
  }
}

TEST_F(LabPageTest, RolesFollowTheLogLinesAndADetachedDeviceIsDown) {
  page_.Attach(nullptr, start_);
  page_.OnLine(R"("[LOG]: Device is set to parent")", start_ + milliseconds(10));
  PlayTime(100, 20, 0, 21);
  page_.Detach(start_ + milliseconds(30));
  page_.OnLine(R"("[LOG]: Device is set to child")", start_ + milliseconds(31));  // last words
  const chaos::DeviceRecord record = page_.Record();
  ASSERT_EQ(record.roles.size(), 3u);
  EXPECT_EQ(record.roles[0].role, scenario::DeviceRole::kChild);
  EXPECT_EQ(record.roles[1].role, scenario::DeviceRole::kParent);
  EXPECT_EQ(record.roles[2].role, scenario::DeviceRole::kDown);
  ASSERT_EQ(record.positions.size(), 2u);
  EXPECT_FALSE(record.positions[1].position_ms) << "no position once the device is down";
}

TEST_F(LabPageTest, ThePageStartsItsScheduleAndTellsEachNewPagesLength) {
  page_.Attach(nullptr, start_);
  PlayTime(500, 10, 0, 11);
  PlayTime(1500, 20, 0, 21);  // the second page
  const std::string transcript = page_.Transcript();
  for (const char* sent : {R"(< {"key":"SET_TOTAL_SCHEDULE_PLAYTIME","value":"3000"})",
                           R"(< {"key":"START_CLOCK_WITH_SYNC_ID","value":"5"})",
                           R"(< {"key":"SET_DEVICEIP","value":"10.0.0.7"})",
                           R"(< {"key":"SET_TOTAL_PLAYTIME","value":"2000"})"}) {
    EXPECT_NE(transcript.find(sent), std::string::npos) << sent << "\n" << transcript;
  }
}

}  // namespace
}  // namespace lab_chaos
