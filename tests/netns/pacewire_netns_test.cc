// Three play-time modules, each in a namespace of its own on one bridge, elect
// their parent and follow its clock over real UDP, while a fourth namespace
// watches the sync packets on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lab/page_lines.h"
#include "tests/lab/lab_for_test.h"

namespace lab {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int kSyncId = 4242;
constexpr uint16_t kSyncPort = 47475;
constexpr int32_t kPageMs = 60000;  // no page ends while a test runs
constexpr int32_t kScheduleMs = 600000;
constexpr milliseconds kTick{100};
constexpr int kObserverHostNumber = 250;
// Sockets come up on the 31st tick and the parent search times out after 31
// ticks of listening, so the election settles about 6.5 s after start; the
// rest is margin for sanitizer builds on a busy machine.
constexpr milliseconds kSettleTimeout{25000};
// The election counts as settled once one device has been the only sender for
// this many packets, and each child has reported this many of them.
constexpr size_t kSettledPackets = 15;
constexpr size_t kSettledReports = 10;

int64_t Ms(Clock::duration duration) {
  return duration_cast<milliseconds>(duration).count();
}

// A sync packet read field by field at its wire offsets, little-endian; not
// through the module's own record type, so a layout slip there shows up here.
struct WireSyncPacket {
  size_t length = 0;
  int32_t size = 0;
  int32_t type = 0;
  int32_t syncId = 0;
  int64_t playTime = 0;
  int64_t elapsedTimeFromMaster = 0;
  int32_t ipLastNumber = 0;
  int32_t currentPageDuration = 0;
  int32_t frameScheduleDuration = 0;
  bool paddingIsZero = false;
};

template <typename T>
T ReadLittleEndian(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    value |= uint64_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  }
  return static_cast<T>(value);
}

std::optional<WireSyncPacket> ReadSyncPacket(const std::string& bytes) {
  if (bytes.size() < 48) return std::nullopt;
  WireSyncPacket packet;
  packet.length = bytes.size();
  packet.size = ReadLittleEndian<int32_t>(bytes, 0);
  packet.type = ReadLittleEndian<int32_t>(bytes, 4);
  packet.syncId = ReadLittleEndian<int32_t>(bytes, 8);
  packet.playTime = ReadLittleEndian<int64_t>(bytes, 16);
  packet.elapsedTimeFromMaster = ReadLittleEndian<int64_t>(bytes, 24);
  packet.ipLastNumber = ReadLittleEndian<int32_t>(bytes, 32);
  packet.currentPageDuration = ReadLittleEndian<int32_t>(bytes, 36);
  packet.frameScheduleDuration = ReadLittleEndian<int32_t>(bytes, 40);
  packet.paddingIsZero =
      ReadLittleEndian<int32_t>(bytes, 12) == 0 && ReadLittleEndian<int32_t>(bytes, 44) == 0;
  return packet;
}

int LastAddressNumber(const std::string& dotted) {
  return std::stoi(dotted.substr(dotted.rfind('.') + 1));
}

// One page with its module in one device namespace.
struct Page {
  size_t device = 0;
  int host_number = 0;
  int64_t moved_ahead_ms = 0;  // "MOVE_PAGE_TO": each page's own clock differs
  ChildProcess* process = nullptr;
  // The module started its clock between these two moments of the harness's clock.
  Clock::time_point clock_started_after;
  Clock::time_point clock_started_before;
};

class PacewireOnTheWire : public testing::Test {
 protected:
  using Packets = std::vector<TimedRecord<Datagram>::Entry>;

  // Runs one page per address number until the election has settled, then
  // ends the pages. Skips when the machine cannot make namespaces.
  void RunGroup(const std::vector<int>& host_numbers) {
    std::vector<int> lab_numbers = host_numbers;
    lab_numbers.push_back(kObserverHostNumber);
    MakeLabForTest({.host_numbers = lab_numbers, .tag = "pw"}, &lab_);
    if (!lab_) return;

    std::string error;
    observer_ = lab_->OpenUdpSocket(host_numbers.size(), kSyncPort, &error);
    ASSERT_TRUE(observer_) << error;
    observer_->StartRecording();

    started_ = Clock::now();
    for (size_t k = 0; k < host_numbers.size(); ++k) {
      Page page;
      page.device = k;
      page.host_number = host_numbers[k];
      page.moved_ahead_ms = 1000 + 2000 * static_cast<int64_t>(k);
      page.process = lab_->Spawn(k, {PACEWIRE_HOST_PATH}, &error);
      ASSERT_NE(page.process, nullptr) << error;
      pages_.push_back(page);
    }
    for (Page& page : pages_) {
      ChildProcess& module = *page.process;
      module.WriteLine(PageMessage("SET_TOTAL_SCHEDULE_PLAYTIME", std::to_string(kScheduleMs)));
      module.WriteLine(PageMessage("SET_TOTAL_PLAYTIME", std::to_string(kPageMs)));
      page.clock_started_after = Clock::now();
      module.WriteLine(PageMessage("START_CLOCK_WITH_SYNC_ID", std::to_string(kSyncId)));
      module.WriteLine(PageMessage("SET_DEVICEIP", lab_->device(page.device).address));
      module.WriteLine(PageMessage("MOVE_PAGE_TO", std::to_string(page.moved_ahead_ms)));
    }
    for (Page& page : pages_) {
      const auto started_line = page.process->output().WaitFor(
          [](const std::string& line) {
            return IsPostedText(line, "[LOG]: Sync FrameSchedule is started.");
          },
          std::chrono::seconds(10));
      ASSERT_TRUE(started_line) << "device " << page.host_number << " never started its clock; "
                                << page.process->ErrorOutput();
      page.clock_started_before = started_line->at;
    }

    const bool settled = PollUntil([this] { return Settled(); }, kSettleTimeout);
    if (settled) {
      RecordProperty("single_parent_after_ms", std::to_string(Ms(settled_since_ - started_)));
    }
    for (Page& page : pages_) {
      const int status = page.process->Stop(std::chrono::seconds(3));
      page.process->FinishReading();
      EXPECT_EQ(DescribeWaitStatus(status), "exit 0")
          << "device " << page.host_number << ": " << page.process->ErrorOutput();
    }
    ASSERT_TRUE(settled) << "no single parent within " << kSettleTimeout.count() << " ms\n"
                         << Summary();
  }

  // True once the wire has carried only one device's packets for a while and
  // every other page has reported its play time a few times since.
  bool Settled() {
    const Packets packets = observer_->received().Snapshot();
    if (packets.empty()) return false;
    const auto last = ReadSyncPacket(packets.back().value.bytes);
    if (!last) return false;
    size_t first_of_run = packets.size();
    while (first_of_run > 0) {
      const auto packet = ReadSyncPacket(packets[first_of_run - 1].value.bytes);
      if (!packet || packet->ipLastNumber != last->ipLastNumber) break;
      --first_of_run;
    }
    if (packets.size() - first_of_run < kSettledPackets) return false;
    const Clock::time_point since = packets[first_of_run].at;
    for (const Page& page : pages_) {
      if (page.host_number == last->ipLastNumber) continue;
      if (PlayTimeReports(page, since + kTick).size() < kSettledReports) return false;
    }
    winner_ = last->ipLastNumber;
    settled_since_ = since;
    return true;
  }

  // What the wire and the pages showed, for failure messages.
  std::string Summary() const {
    std::map<std::string, int> senders;
    for (const auto& entry : observer_->received().Snapshot()) {
      const auto packet = ReadSyncPacket(entry.value.bytes);
      senders[entry.value.source_address + " number " +
              (packet ? std::to_string(packet->ipLastNumber) : "?") + " size " +
              std::to_string(entry.value.bytes.size())]++;
    }
    std::string text = "datagrams seen by the observer:\n";
    for (const auto& [sender, count] : senders) {
      text += "  " + sender + ": " + std::to_string(count) + "\n";
    }
    for (const Page& page : pages_) {
      text += "device " + std::to_string(page.host_number) + ": " +
              std::to_string(PlayTimeReports(page, {}).size()) + " play-time reports; log:\n";
      for (const auto& line : page.process->output().Snapshot()) {
        if (!PostedEntry(line.value, "SET_PLAYTIME")) {
          text += "  +" + std::to_string(Ms(line.at - started_)) + " ms " + line.value + "\n";
        }
      }
    }
    return text;
  }

  struct Report {
    Clock::time_point at;
    int64_t play_time = 0;
    int64_t elapsed_pages = 0;
  };
  // The play-time messages a page got from its module after `after`.
  std::vector<Report> PlayTimeReports(const Page& page, Clock::time_point after) const {
    std::vector<Report> reports;
    for (const auto& line : page.process->output().Snapshot()) {
      if (line.at <= after) continue;
      const auto play_time = PostedEntry(line.value, "SET_PLAYTIME");
      const auto elapsed = PostedEntry(line.value, "SET_ELAPSED_PAGES_PLAYTIME");
      if (play_time && elapsed) {
        reports.push_back({line.at, std::stoll(*play_time), std::stoll(*elapsed)});
      }
    }
    return reports;
  }

  const Page* PageWithNumber(int host_number) const {
    for (const Page& page : pages_) {
      if (page.host_number == host_number) return &page;
    }
    return nullptr;
  }

  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<NamespaceUdpSocket> observer_;
  std::vector<Page> pages_;
  int winner_ = -1;                  // the only sender once settled
  Clock::time_point settled_since_;  // arrival of its first packet after any other sender's
  Clock::time_point started_;        // when the modules were started
};

// ---- Election ----

class PacewireElection : public PacewireOnTheWire,
                         public testing::WithParamInterface<std::vector<int>> {};

TEST_P(PacewireElection, LeavesTheHighestAddressAsTheOnlyParent) {
  RunGroup(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;

  const int highest = *std::max_element(GetParam().begin(), GetParam().end());
  EXPECT_EQ(winner_, highest) << "the device left broadcasting";
  for (const Page& page : pages_) {
    EXPECT_EQ(EndsAsParent(page.process->output()), page.host_number == highest)
        << "final role of device " << page.host_number;
  }
  for (const auto& packet : observer_->received().Snapshot()) {
    if (packet.at < settled_since_) continue;
    EXPECT_EQ(packet.value.source_address, lab_->device(PageWithNumber(highest)->device).address)
        << "a device other than the parent broadcast after the election";
  }
}

INSTANTIATE_TEST_SUITE_P(AddressLayouts, PacewireElection,
                         testing::Values(std::vector<int>{11, 12, 13},
                                         std::vector<int>{200, 7, 99}),
                         [](const testing::TestParamInfo<std::vector<int>>& info) {
                           std::string name = "Devices";
                           for (int number : info.param) name += "_" + std::to_string(number);
                           return name;
                         });

// ---- The parent's sync packets ----

TEST_F(PacewireOnTheWire, ParentBroadcastsItsOwnClockAsFortyEightByteSyncPackets) {
  RunGroup({21, 23, 22});
  if (IsSkipped() || HasFatalFailure()) return;

  // Every packet on the wire, from whichever device sent it, has the layout.
  const Packets packets = observer_->received().Snapshot();
  ASSERT_FALSE(packets.empty());
  for (size_t i = 0; i < packets.size(); ++i) {
    const Datagram& datagram = packets[i].value;
    SCOPED_TRACE("datagram " + std::to_string(i) + " from " + datagram.source_address);
    ASSERT_EQ(datagram.bytes.size(), 48u);
    const WireSyncPacket packet = *ReadSyncPacket(datagram.bytes);
    ASSERT_EQ(packet.size, 48);
    ASSERT_EQ(packet.type, 4);
    ASSERT_EQ(packet.syncId, kSyncId);
    ASSERT_EQ(packet.ipLastNumber, LastAddressNumber(datagram.source_address));
    ASSERT_EQ(packet.currentPageDuration, kPageMs);
    ASSERT_EQ(packet.frameScheduleDuration, kScheduleMs);
    ASSERT_EQ(packet.elapsedTimeFromMaster, 0) << "still in the first page";
    ASSERT_TRUE(packet.paddingIsZero);
  }

  // The parent's play time is its own clock: it started between writing
  // "START_CLOCK_WITH_SYNC_ID" and seeing the module confirm it, then moved
  // ahead by its "MOVE_PAGE_TO". No packet can carry more play time than had
  // passed by the time the observer got it. The observer may read a packet
  // late on a busy machine, so the lower bound is held by the promptest
  // packet: it left the parent less than a tick before the observer read it.
  // A few ms cover the millisecond rounding of the two clocks.
  const Page& parent = *PageWithNumber(winner_);
  constexpr int64_t kRoundingMs = 5;
  int64_t previous = -1;
  int64_t closest_to_observation = INT64_MIN;
  size_t checked = 0;
  for (const auto& entry : packets) {
    if (entry.at < settled_since_) continue;
    const WireSyncPacket packet = *ReadSyncPacket(entry.value.bytes);
    const int64_t latest =
        Ms(entry.at - parent.clock_started_after) + parent.moved_ahead_ms + kRoundingMs;
    EXPECT_LE(packet.playTime, latest) << "no more play time than has passed";
    EXPECT_GT(packet.playTime, previous) << "play time goes forward from packet to packet";
    closest_to_observation = std::max(closest_to_observation,
                                      packet.playTime - Ms(entry.at - parent.clock_started_before));
    previous = packet.playTime;
    ++checked;
  }
  EXPECT_GE(checked, kSettledPackets);
  EXPECT_GE(closest_to_observation, parent.moved_ahead_ms - kTick.count() - kRoundingMs)
      << "the parent's clock runs from its own start, moved ahead by " << parent.moved_ahead_ms
      << " ms";
}

// ---- Children follow the parent ----

TEST_F(PacewireOnTheWire, ChildrenReportThePlayTimeTheParentBroadcasts) {
  RunGroup({31, 33, 32});
  if (IsSkipped() || HasFatalFailure()) return;

  std::vector<TimedRecord<Datagram>::Entry> parent_packets;
  for (const auto& entry : observer_->received().Snapshot()) {
    const auto packet = ReadSyncPacket(entry.value.bytes);
    if (packet && packet->ipLastNumber == winner_) parent_packets.push_back(entry);
  }

  // A child reports each packet as it takes it in, so every value it reports
  // after the election is one that the parent put on the wire (its own clock,
  // moved 2 s or more apart from the parent's, would not match), and it
  // reaches the harness at about the time the observer got the same packet:
  // typically well within one tick, the interval at which the parent replaces
  // its value. The median keeps one scheduling hiccup on a busy machine from
  // deciding.
  for (const Page& page : pages_) {
    if (page.host_number == winner_) continue;
    SCOPED_TRACE("child " + std::to_string(page.host_number));
    const std::vector<Report> reports = PlayTimeReports(page, settled_since_ + kTick);
    ASSERT_GE(reports.size(), kSettledReports);
    std::vector<int64_t> lags_ms;
    for (const Report& report : reports) {
      const auto sent =
          std::find_if(parent_packets.begin(), parent_packets.end(), [&](const auto& entry) {
            return ReadSyncPacket(entry.value.bytes)->playTime == report.play_time;
          });
      ASSERT_NE(sent, parent_packets.end())
          << "reported play time " << report.play_time << " was never broadcast by the parent";
      EXPECT_EQ(report.elapsed_pages, ReadSyncPacket(sent->value.bytes)->elapsedTimeFromMaster);
      lags_ms.push_back(std::abs(Ms(report.at - sent->at)));
    }
    std::nth_element(lags_ms.begin(), lags_ms.begin() + lags_ms.size() / 2, lags_ms.end());
    RecordProperty("child_" + std::to_string(page.host_number) + "_median_lag_ms",
                   std::to_string(lags_ms[lags_ms.size() / 2]));
    EXPECT_LT(lags_ms[lags_ms.size() / 2], kTick.count())
        << "median time between the parent's packet on the wire and the child's report";
  }
}

}  // namespace
}  // namespace lab
