// Labs joined through the lab's own TAP switch: datagrams between namespaces,
// and what its faults do to them, seen from outside the switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>

#include "tests/lab/lab_for_test.h"

namespace lab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// Both devices bind their socket to this same port.
constexpr uint16_t kPort = 40000;
// How long a datagram that gets through may take, however busy the machine.
constexpr auto kArrival = seconds(5);
// How long to watch for a datagram that must not get through.
constexpr auto kQuiet = milliseconds(500);

// A skip or failure recorded in SetUp keeps GoogleTest from running the body, so the bodies use
// lab_ without checking it.
class TapSwitchLab : public testing::Test {
 protected:
  void SetUp() override {
    MakeLabForTest(
        {.host_numbers = {5, 6}, .tag = "tap", .tap_switch_program = LAB_TAP_SWITCH_PATH}, &lab_);
    if (!lab_) return;
    for (size_t device = 0; device < 2; ++device) {
      std::string error;
      sockets_[device] = lab_->OpenUdpSocket(device, kPort, &error);
      ASSERT_TRUE(sockets_[device]) << error;
      sockets_[device]->StartRecording();
    }
    // Both ways once without faults: the path works, and each device has
    // its neighbour's address, so what a fault drops later is the datagram.
    ASSERT_TRUE(SendAndWait(0, 1, "hello")) << Transcript(*lab_->tap_switch());
    ASSERT_TRUE(SendAndWait(1, 0, "hello")) << Transcript(*lab_->tap_switch());
  }

  // A refused command fails the test without stopping it and gives an empty answer.
  std::string Command(const std::string& line) {
    std::string error;
    const std::optional<std::string> answer = lab_->CommandTapSwitch(line, &error);
    EXPECT_TRUE(answer) << line << ": " << error;
    return answer.value_or("");
  }

  void Send(size_t from, size_t to, const std::string& text) {
    std::string error;
    ASSERT_TRUE(sockets_[from]->SendTo(lab_->device(to).address, kPort, text, &error)) << error;
  }

  // When `text` arrived at `device`, if it did within `timeout`.
  std::optional<Clock::time_point> Arrival(size_t device, const std::string& text,
                                           Clock::duration timeout = kArrival, size_t from = 0) {
    // `from` is the first recorded index searched, which lets a caller look past a copy already
    // found.
    const auto arrived = sockets_[device]->received().WaitFor(
        [&](const Datagram& datagram) { return datagram.bytes == text; }, timeout, from);
    if (!arrived) return std::nullopt;
    return arrived->at;
  }

  bool SendAndWait(size_t from, size_t to, const std::string& text) {
    Send(from, to, text);
    return Arrival(to, text).has_value();
  }

  std::optional<size_t> FirstIndexOf(size_t device, const std::string& text) {
    const auto entries = sockets_[device]->received().Snapshot();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].value.bytes == text) return i;
    }
    return std::nullopt;
  }

  // Counts every recorded datagram with this text, duplicates included.
  size_t Copies(size_t device, const std::string& text) {
    size_t copies = 0;
    for (const auto& entry : sockets_[device]->received().Snapshot()) {
      copies += entry.value.bytes == text ? 1 : 0;
    }
    return copies;
  }

  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<NamespaceUdpSocket> sockets_[2];
};

TEST_F(TapSwitchLab, CarriesDatagramsBetweenTapDevicesNamedAndAddressedLikeTheBridgesOnes) {
  const std::string ip = Program("ip");
  const CommandResult link = lab_->RunInNamespace(0, {ip, "-d", "link", "show", "eth0"});
  ASSERT_TRUE(link.succeeded()) << link.error;
  EXPECT_THAT(link.output, HasSubstr("tun type tap"));
  const CommandResult address = lab_->RunInNamespace(0, {ip, "-o", "-4", "addr", "show", "eth0"});
  EXPECT_THAT(address.output, HasSubstr("inet " + lab_->device(0).address + "/24 brd 10.77.0.255"));
  // Entry 0 at device 1 is SetUp's first hello, sent from device 0.
  EXPECT_EQ(sockets_[1]->received().Snapshot()[0].value.source_address, lab_->device(0).address);

  // Each port took at least the hello and its neighbour's address request.
  const auto stats = nlohmann::json::parse(Command("stats"));
  for (size_t port = 0; port < 2; ++port) {
    EXPECT_GE(stats["ports"][port]["received"].get<int>(), 2) << stats;
    EXPECT_GE(stats["ports"][port]["forwarded"].get<int>(), 2) << stats;
  }
}

// The one-way loss must still let device 0 receive; the two partitions must block both ways. Each
// round's text is new, so datagrams from an earlier round are not counted.
TEST_F(TapSwitchLab, LossOrAPartitionLetsNothingThroughUntilLifted) {
  struct Case {
    std::string fault, lift;
    bool both_ways;
  };
  const std::vector<Case> cases = {
      {"set 0>1 loss 100%", "clear", false},
      {"partition 0/1", "heal", true},
      {"partition 1", "heal 1", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string text = "fault " + std::to_string(round++);
    // Each fault is sent as a command with its own reason, and its lift is sent after the quiet
    // checks below.
    Command(c.fault);
    for (int i = 0; i < 3; ++i) {
      Send(0, 1, text);
      Send(1, 0, text);
    }
    EXPECT_FALSE(Arrival(1, text, kQuiet));
    EXPECT_EQ(Arrival(0, text, kQuiet).has_value(), !c.both_ways);

    Command(c.lift);
    EXPECT_TRUE(SendAndWait(0, 1, text + " lifted"));
    EXPECT_TRUE(SendAndWait(1, 0, text + " lifted"));
  }
  const auto stats = nlohmann::json::parse(Command("stats"));
  // At least the three datagrams toward device 1 in each of the three rounds.
  EXPECT_GE(stats["ports"][1]["dropped"].get<int>(), 9) << stats;
}

TEST_F(TapSwitchLab, ADelayedDatagramArrivesNoSoonerThanTheDelay) {
  constexpr auto kDelay = milliseconds(300);
  Command("set 1 delay 300ms jitter 20ms");
  // Taken before Send, so the measured span covers the whole path.
  const Clock::time_point sent = Clock::now();
  Send(0, 1, "late");
  const std::optional<Clock::time_point> arrived = Arrival(1, "late");
  ASSERT_TRUE(arrived);
  EXPECT_GE(*arrived - sent, kDelay);
}

TEST_F(TapSwitchLab, DuplicationDeliversTwoCopies) {
  Command("set 0>1 duplicate 100%");
  Send(0, 1, "twice");
  ASSERT_TRUE(Arrival(1, "twice"));
  // Searching from just past the first copy's index finds a second, distinct copy.
  ASSERT_TRUE(Arrival(1, "twice", kArrival, *FirstIndexOf(1, "twice") + 1)) << "a second copy";
  // A wait longer than a datagram should take, so that a third copy, or one sent back to device 0,
  // would be recorded before the counts.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Copies(1, "twice"), 2u);
  EXPECT_EQ(Copies(0, "twice"), 0u);
}

TEST_F(TapSwitchLab, ABatchTakesEffectWholeAndStopsAtARefusedLine) {
  std::string error;
  ASSERT_TRUE(lab_->CommandTapSwitchAtOnce({"set 0>1 delay 1ms", "partition 0/1"}, &error))
      << error;
  Send(0, 1, "cut");
  EXPECT_FALSE(Arrival(1, "cut", kQuiet));
  // "clear" comes before the refused line, so it still applies and lifts the partition, as the
  // send below shows.
  EXPECT_FALSE(lab_->CommandTapSwitchAtOnce({"clear", "set 9 delay 1ms"}, &error));
  EXPECT_THAT(error, HasSubstr("no port '9'"));
  EXPECT_TRUE(SendAndWait(0, 1, "cleared")) << "the lines before the refused one took effect";
  // "stats" answers with its figures rather than "ok", and a batch counts only "ok" as success.
  EXPECT_FALSE(lab_->CommandTapSwitchAtOnce({"stats"}, &error)) << "a batch takes \"ok\" alone";
}

TEST_F(TapSwitchLab, RefusesABadCommandWithTheReasonAndKeepsRunning) {
  std::string error;
  EXPECT_FALSE(lab_->CommandTapSwitch("set 9 delay 1ms", &error));
  EXPECT_THAT(error, HasSubstr("no port '9'"));
  // A newline would turn the text into two commands, so the whole line is refused.
  EXPECT_FALSE(lab_->CommandTapSwitch("stats\nclear", &error));
  EXPECT_TRUE(SendAndWait(0, 1, "still here"));
}

TEST_F(TapSwitchLab, ShowsEachFrameOnItsMirrorForACaptureEvenWhenTheLinkDropsIt) {
  std::string error;
  // tshark runs in the bridge namespace: `-l` flushes each line, `-c 1` stops after one packet,
  // and the fields print the source and destination separated by a tab.
  ChildProcess* capture = lab_->SpawnInBridge(
      {Program("tshark"), "-l", "-i", lab_->capture_interface(), "-c", "1", "-f",
       "udp port " + std::to_string(kPort), "-T", "fields", "-e", "ip.src", "-e", "ip.dst"},
      &error);
  ASSERT_NE(capture, nullptr) << error;
  Command("set 0>1 loss 100%");
  // The capture may start a little after it says so: sent until seen.
  ASSERT_TRUE(PollUntil(
      [&] {
        Send(0, 1, "seen");
        return capture->output().size() > 0;
      },
      seconds(30), milliseconds(200)))
      << capture->ErrorOutput();
  const auto line = capture->output().Snapshot()[0];
  EXPECT_EQ(line.value, lab_->device(0).address + "\t" + lab_->device(1).address);
  // The mirror showed the frame, but the 100 % loss still kept it from device 1.
  EXPECT_FALSE(Arrival(1, "seen", kQuiet));
}

TEST(NetnsLabWithoutTapSwitch, RefusesSwitchCommands) {
  std::unique_ptr<NetnsLab> lab;
  MakeLabForTest({.host_numbers = {5}}, &lab);
  if (!lab) return;
  std::string error;
  EXPECT_FALSE(lab->CommandTapSwitch("stats", &error));
  EXPECT_THAT(error, HasSubstr("no TAP switch"));
  EXPECT_EQ(lab->tap_switch(), nullptr);
  // Without a switch, captures go on the bridge itself.
  EXPECT_EQ(lab->capture_interface(), "br0");
}

}  // namespace
}  // namespace lab
