// pacewire-host --play-time-clock: each play-time message also says when the
// told position held, on the wall clock the page shares; without the flag the
// page gets what it always got. The schedule plays alone (a negative sync ID):
// nothing is sent, and the page is told its position on every tick.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/page_json.h"
#include "lab/child_process.h"
#include "pacewire/play_time_clock.h"

namespace host {
namespace {

using lab::ChildProcess;
using lab::DescribeWaitStatus;

constexpr std::chrono::seconds kExitTimeout{20};

double WallClockMs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()) /
         1000;
}

// The play-time messages a pacewire-host run told its page, after it played
// alone for a few ticks.
std::vector<pp::VarDictionary> PlayTimesOfARun(const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {PACEWIRE_HOST_PATH};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::string error;
  auto host = ChildProcess::Start(argv, &error);
  EXPECT_NE(host, nullptr) << error;
  if (!host) return {};
  EXPECT_TRUE(host->WriteLine(R"({"key":"SET_TOTAL_PLAYTIME","value":"100000"})"));
  EXPECT_TRUE(host->WriteLine(R"({"key":"START_CLOCK_WITH_SYNC_ID","value":"-1"})"));
  // A few ticks' worth of play-time lines.
  size_t from = 0;
  for (int line = 0; line < 4; ++line) {
    size_t index = 0;
    const bool told = host->output()
                          .WaitFor(
                              [](const std::string& text) {
                                return text.find("SET_PLAYTIME") != std::string::npos;
                              },
                              kExitTimeout, from, &index)
                          .has_value();
    EXPECT_TRUE(told) << lab::Transcript(*host);
    if (!told) break;
    from = index + 1;
  }
  host->CloseInput();
  const auto status = host->WaitForExit(kExitTimeout);
  EXPECT_TRUE(status) << "still running after its input ended";
  if (status) {
    EXPECT_EQ(DescribeWaitStatus(*status), "exit 0") << host->ErrorOutput();
  }

  std::vector<pp::VarDictionary> play_times;
  for (const auto& line : host->output().Snapshot()) {
    const auto value = ParsePageLine(line.value, &error);
    if (value && value->is_dictionary() && pp::VarDictionary(*value).HasKey("SET_PLAYTIME")) {
      play_times.emplace_back(*value);
    }
  }
  EXPECT_GE(play_times.size(), 3u) << lab::Transcript(*host);
  return play_times;
}

TEST(PacewireHostPlayTimeClock, EachPositionIsDatedByTheWallClockTimeItHeld) {
  const double started = WallClockMs();
  const auto play_times = PlayTimesOfARun({"--play-time-clock"});
  const double ended = WallClockMs();

  std::vector<double> offsets;  // position less time: the same for every line
  double previous = 0;
  for (const auto& message : play_times) {
    ASSERT_TRUE(message.HasKey(pacewire::kPlayTimeClockKey));
    const std::string text = message.Get(pacewire::kPlayTimeClockKey).AsString();
    ASSERT_EQ(text.find('.'), text.size() - 4) << text << ": a microsecond fraction";
    const double held_at = std::stod(text);
    EXPECT_GE(held_at, started);
    EXPECT_LE(held_at, ended);
    EXPECT_GT(held_at, previous);
    previous = held_at;
    offsets.push_back(std::stod(message.Get("SET_PLAYTIME").AsString()) - held_at);
  }
  // Each position is dated by the millisecond in which the module read its
  // clock, so position less time is the same for every line, but for the
  // microseconds between the module's two clock reads of each line.
  for (const double offset : offsets) EXPECT_NEAR(offset, offsets.front(), 0.05);
}

TEST(PacewireHostPlayTimeClock, WithoutTheFlagThePageGetsTheTwoEntriesItAlwaysGot) {
  for (const auto& message : PlayTimesOfARun({})) {
    EXPECT_EQ(message.GetKeys().GetLength(), 2u);
  }
}

}  // namespace
}  // namespace host
