// The dissector on what the real programs put on a LAN: two pacewire-host
// devices in one group, pacewire-monitor watching them, cuebell-event sending,
// and a few malformed datagrams thrown by hand, all in the namespace lab and
// captured inside the bridge's namespace (never on the machine's own
// interfaces). Set PW_KEEP_LAB_CAPTURE=FILE to keep the capture.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab/byte_writer.h"
#include "lab/page_lines.h"
#include "tests/dissector/tshark_decode.h"
#include "tests/lab/lab_for_test.h"

namespace dissector_test {
namespace {

using lab::ChildProcess;
using lab::PageMessage;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kSyncId = 4242;
constexpr int32_t kPageMs = 60000;  // no page ends while the test runs
constexpr int32_t kScheduleMs = 600000;
constexpr uint16_t kMonitorPort = 47600;
constexpr char kTimeStamp[] = "play-0001";
constexpr milliseconds kWaitFor{30000};
// The two devices (.11 and .12: the group's election makes one of them
// parent), the monitor and the hand-made sender, by their place in the lab.
constexpr size_t kFirst = 0, kSecond = 1, kMonitor = 2, kSender = 3;

bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

class DissectorOnTheLab : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    run_ = TsharkRun::Create(&error);
    ASSERT_TRUE(run_) << error;
    dumpcap_ = lab::FindProgram("dumpcap");
    if (run_->tshark().empty() || dumpcap_.empty()) GTEST_SKIP() << "no tshark or dumpcap here";
    lab::MakeLabForTest({.host_numbers = {11, 12, 250, 40}, .tag = "dis"}, &lab_);
  }

  std::string Address(size_t k) const { return lab_->device(k).address; }

  // Starts dumpcap inside the bridge's namespace, keeping what the lab's
  // namespaces send: each frame once, as it enters the bridge from a device's
  // port. The bridge's own interface (it also receives every broadcast) is
  // left out by its index; -i any, since captures of single ports lose the
  // frames still pending when dumpcap stops.
  ChildProcess* StartCapture(const std::filesystem::path& capture) {
    const lab::CommandResult index = lab_->RunInBridge({"/bin/cat", "/sys/class/net/br0/ifindex"});
    EXPECT_TRUE(index.succeeded()) << index.error;
    if (!index.succeeded()) return nullptr;
    const std::string filter =
        "udp and inbound and not ifindex " + index.output.substr(0, index.output.find('\n'));
    std::string error;
    const std::vector<std::string> argv = {
        dumpcap_, "-i", "any", "-y", "LINUX_SLL2", "-f", filter, "-w", capture.string()};
    ChildProcess* dumpcap = lab_->SpawnInBridge(argv, &error);
    EXPECT_NE(dumpcap, nullptr) << error;
    if (dumpcap == nullptr) return nullptr;
    const bool capturing = lab::PollUntil(
        [&] { return dumpcap->ErrorOutput().find("Capturing on") != std::string::npos; },
        seconds(10));
    EXPECT_TRUE(capturing) << dumpcap->ErrorOutput();
    return capturing ? dumpcap : nullptr;
  }

  // The two devices and the monitor, until the monitor has had a monitoring
  // packet from each and a notify packet from the child.
  void RunTheGroupWithItsMonitor() {
    std::string error;
    std::vector<ChildProcess*> pages;
    for (const size_t k : {kFirst, kSecond}) {
      ChildProcess* page = lab_->Spawn(k, {PACEWIRE_HOST_PATH}, &error);
      ASSERT_NE(page, nullptr) << error;
      for (const std::string& line :
           lab::SyncGroupStart(kSyncId, kPageMs, kScheduleMs, Address(k))) {
        page->WriteLine(line);
      }
      pages.push_back(page);
    }
    ChildProcess* monitor = lab_->Spawn(
        kMonitor,
        {PACEWIRE_MONITOR_PATH, "--jsonl", "--listen", ":" + std::to_string(kMonitorPort),
         Address(kFirst) + ":47475", Address(kSecond) + ":47475"},
        &error);
    ASSERT_NE(monitor, nullptr) << error;
    const auto packet_from = [&](const std::string& kind, size_t k) {
      return monitor->output().WaitFor(
          [&](const std::string& line) {
            const json object = json::parse(line, nullptr, false);
            return object.is_object() && object.value("kind", "") == kind &&
                   object.value("from", "").rfind(Address(k) + ":", 0) == 0;
          },
          kWaitFor);
    };
    ASSERT_TRUE(packet_from("monitoring", kFirst)) << monitor->ErrorOutput();
    ASSERT_TRUE(packet_from("monitoring", kSecond)) << monitor->ErrorOutput();
    pages[0]->WriteLine(PageMessage("PLAYER_TIMESTAMP_INFO", kTimeStamp));
    ASSERT_TRUE(packet_from("notify", kFirst));
  }

  // An event from cuebell-event, then malformed datagrams from a plain socket.
  void SendEventAndMalformedDatagrams() {
    const lab::CommandResult sent = lab_->RunInNamespace(
        kSender, {CUEBELL_EVENT_PATH, "send", Address(kFirst) + ":55555", "lights"});
    EXPECT_TRUE(sent.succeeded()) << sent.error;
    std::string error;
    auto socket = lab_->OpenUdpSocket(kSender, 0, &error);
    ASSERT_TRUE(socket) << error;
    // A group of its own, so that the devices ignore them.
    const std::string sync = lab::ByteWriter(48)
                                 .Put(0, int32_t{48})
                                 .Put(4, int32_t{4})
                                 .Put(8, int32_t{77})
                                 .Put(16, int64_t{1500})
                                 .Put(32, int32_t{40})
                                 .bytes();
    std::string wrong_size = sync;
    wrong_size[0] = 99;
    std::string unknown_type = sync;
    unknown_type[4] = 9;
    for (const std::string& datagram : {sync.substr(0, 20), wrong_size, unknown_type}) {
      EXPECT_TRUE(socket->SendTo(Address(kFirst), 47475, datagram, &error)) << error;
    }
    EXPECT_TRUE(socket->SendTo(Address(kFirst), 55555, std::string("lights\0off", 10), &error))
        << error;
  }

  std::unique_ptr<TsharkRun> run_;
  std::string dumpcap_;
  std::unique_ptr<lab::NetnsLab> lab_;
};

TEST_F(DissectorOnTheLab, DecodesWhatTheProgramsSendAndWarnsOnlyOfTheMalformed) {
  if (!lab_) return;
  const std::filesystem::path capture = run_->folder() / "lab.pcapng";
  ChildProcess* dumpcap = StartCapture(capture);
  ASSERT_NE(dumpcap, nullptr);
  RunTheGroupWithItsMonitor();
  if (HasFatalFailure()) return;
  SendEventAndMalformedDatagrams();
  std::this_thread::sleep_for(milliseconds(500));  // the last frames to the file
  dumpcap->Signal(SIGINT);
  ASSERT_TRUE(dumpcap->WaitForExit(seconds(10))) << "dumpcap did not stop";
  if (const char* keep = std::getenv("PW_KEEP_LAB_CAPTURE")) {
    std::filesystem::copy_file(capture, keep, std::filesystem::copy_options::overwrite_existing);
  }

  std::vector<std::string> fields = {"ip.src",
                                     "ip.dst",
                                     "udp.dstport",
                                     "_ws.col.Protocol",
                                     "_ws.col.Info",
                                     "pacewire.currentPageDuration",
                                     "pacewire.frameScheduleDuration",
                                     "pacewire.ipLastNumber",
                                     "pacewire.deviceIP",
                                     "pacewire.monitoringPort"};
  for (const std::string& name : ExpertNames()) fields.push_back(name);
  std::string error;
  const auto packets = run_->Decode(capture, fields, &error);
  ASSERT_TRUE(packets) << error;

  // Counts of each kind of packet, by who sent it, and the role each device
  // reported last.
  std::map<std::string, int> seen;
  std::map<std::string, std::string> last_role;
  std::vector<std::string> from_sender;
  for (const DecodedPacket& packet : *packets) {
    const std::string& info = packet.at("_ws.col.Info");
    const std::string& from = packet.at("ip.src");
    if (from == Address(kSender)) {
      std::string experts;
      for (const std::string& name : ExpertNames()) {
        if (packet.at(name) == "1") experts += " " + name;
      }
      from_sender.push_back(info + " |" + experts);
      continue;
    }
    SCOPED_TRACE(from + " " + info);
    for (const std::string& name : ExpertNames()) EXPECT_EQ(packet.at(name), "") << name;
    if (StartsWith(info, "sync ")) {
      const std::string number = from.substr(from.rfind('.') + 1);
      EXPECT_TRUE(StartsWith(info, "sync sid=4242 parent ." + number + " page 1 at "));
      EXPECT_EQ(packet.at("ip.dst"), lab_->broadcast_address());
      EXPECT_EQ(packet.at("pacewire.ipLastNumber"), number);
      EXPECT_EQ(packet.at("pacewire.currentPageDuration"), std::to_string(kPageMs));
      EXPECT_EQ(packet.at("pacewire.frameScheduleDuration"), std::to_string(kScheduleMs));
      ++seen["sync from " + from];
    } else if (StartsWith(info, "set monitoring ")) {
      EXPECT_EQ(info, "set monitoring on to " + Address(kMonitor) + ":47600");
      EXPECT_EQ(packet.at("pacewire.monitoringPort"), "47600");
      ++seen["request to " + packet.at("ip.dst")];
    } else if (StartsWith(info, "monitoring ")) {
      const std::string device = "monitoring " + from + " ";
      const bool as_parent = StartsWith(info, device + "parent sid=4242 page 1 at ");
      EXPECT_TRUE(as_parent || StartsWith(info, device + "child sid=4242 page 1 at "));
      EXPECT_EQ(packet.at("pacewire.deviceIP"), from);
      EXPECT_EQ(packet.at("udp.dstport"), "47600");
      last_role[from] = as_parent ? "parent" : "child";
      ++seen["monitoring from " + from];
    } else if (StartsWith(info, "play started ")) {
      EXPECT_EQ(info, "play started " + Address(kFirst) + " sid=4242 stamp play-0001");
      ++seen["notify"];
    } else {
      ADD_FAILURE() << "a packet of no known kind: " << packet.at("_ws.col.Protocol");
    }
  }
  // Both may take the parent role at first; one yields within a packet or two.
  const bool second_leads =
      seen["sync from " + Address(kSecond)] > seen["sync from " + Address(kFirst)];
  const std::string parent = Address(second_leads ? kSecond : kFirst);
  const std::string child = Address(second_leads ? kFirst : kSecond);
  EXPECT_GT(seen["sync from " + parent], 10);
  EXPECT_LT(seen["sync from " + child], 5);
  EXPECT_EQ(last_role[parent], "parent");
  EXPECT_EQ(last_role[child], "child");
  for (const size_t k : {kFirst, kSecond}) {
    EXPECT_GE(seen["request to " + Address(k)], 1);
    EXPECT_GE(seen["monitoring from " + Address(k)], 1);
  }
  EXPECT_EQ(seen["notify"], 1);

  EXPECT_EQ(from_sender,
            (std::vector<std::string>{
                "event \"lights\" |",
                "sync sid=77 parent .0 page from 0.000 s at 1.500 s [short: 20 of 48 bytes] | "
                "pacewire.short",
                "sync sid=77 parent .40 page from 0.000 s at 1.500 s [size 99] | "
                "pacewire.size_mismatch",
                "type 9, read as sync sid=77 parent .40 page from 0.000 s at 1.500 s "
                "[unknown type 9] | pacewire.unknown_type",
                "event \"lights\" [3 bytes after a zero] | cuebell.after_zero"}));
}

}  // namespace
}  // namespace dissector_test
