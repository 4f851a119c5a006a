// pacewire-monitor as a program, against a socket on 127.0.0.1 that plays a
// device: the requests it sends, and what it makes of what comes back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab/child_process.h"
#include "tests/tools/tool_runs.h"
#include "tests/tools/wire_bytes.h"

namespace tools_test {
namespace {

using lab::ChildProcess;
using lab::DescribeWaitStatus;
using nlohmann::json;
using std::chrono::milliseconds;

// The fields of a 48-byte request as the device socket got it: size and type from the header, the
// port at offset 8, a 32-byte address text at 12 and the on flag at byte 44.
struct Request {
  tool_kit::UdpEndpoint from;
  int32_t size = 0;
  int32_t type = 0;
  int32_t port = 0;
  std::string address;
  int on = -1;
};

// Returns nullopt when nothing arrives within kProgramTimeout or the datagram is not 48 bytes
// long, so the callers' ASSERT catches both.
std::optional<Request> WaitForRequest(LoopbackPeer& device) {
  const auto datagram = device.WaitForDatagram(kProgramTimeout);
  if (!datagram || datagram->bytes.size() != 48) return std::nullopt;
  const std::string& bytes = datagram->bytes;
  Request request;
  request.from = datagram->from;
  request.size = ReadAt<int32_t>(bytes, 0);
  request.type = ReadAt<int32_t>(bytes, 4);
  request.port = ReadAt<int32_t>(bytes, 8);
  // c_str() cuts the address at its first zero byte; a field with none keeps all 32 bytes.
  request.address = bytes.substr(12, 32).c_str();
  request.on = bytes[44];
  return request;
}

// nlohmann's parse is called with exceptions off, so a line that is not JSON gives a discarded
// value, which is_object rejects with the line in the message.
std::vector<json> JsonLines(const ChildProcess& monitor) {
  std::vector<json> objects;
  for (const std::string& line : OutputLines(monitor)) {
    objects.push_back(json::parse(line, nullptr, false));
    EXPECT_TRUE(objects.back().is_object()) << "not a JSON object: " << line;
  }
  return objects;
}

class PacewireMonitorLoopback : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    device_ = LoopbackPeer::Open(&error);
    ASSERT_TRUE(device_) << error;
  }

  // The program path goes first and the device endpoint last, after the test's options; a failed
  // start is reported and yields null, so callers ASSERT on it.
  std::unique_ptr<ChildProcess> StartMonitor(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), PACEWIRE_MONITOR_PATH);
    arguments.push_back(device_->endpoint());
    std::string error;
    auto monitor = ChildProcess::Start(arguments, &error);
    EXPECT_TRUE(monitor) << error;
    return monitor;
  }

  // Waits for the exit that --duration should cause, expects status 0, then finishes reading so
  // OutputLines sees the whole output.
  void ExpectExitZero(ChildProcess& monitor) {
    const auto status = monitor.WaitForExit(kProgramTimeout);
    ASSERT_TRUE(status) << "the monitor outlived its --duration";
    EXPECT_EQ(DescribeWaitStatus(*status), "exit 0") << monitor.ErrorOutput();
    monitor.FinishReading();
  }

  std::unique_ptr<LoopbackPeer> device_;
};

TEST_F(PacewireMonitorLoopback, RequestsMonitoringAgainAndAgainAndDecodesWhatComesBack) {
  // A 3 s run with a 0.5 s resend period has time for several requests, and the 0.25 s interval
  // for several group lines.
  const auto monitor =
      StartMonitor({"--jsonl", "--duration", "3", "--resend", "0.5", "--interval", "0.25"});
  ASSERT_TRUE(monitor);

  // Without --listen the request names the local address that routes to the
  // device and the port the monitor receives on, which is where it sends from.
  const auto request = WaitForRequest(*device_);
  ASSERT_TRUE(request) << monitor->ErrorOutput();
  EXPECT_EQ(request->size, 48);
  EXPECT_EQ(request->type, 1);
  EXPECT_EQ(request->address, "127.0.0.1");
  EXPECT_EQ(request->port, request->from.port);
  EXPECT_EQ(request->on, 1);

  MonitoringFields fields;
  fields.device_ip = "127.0.0.1";
  fields.sync_id = 7;
  // Five datagrams in this order: a valid monitoring packet, a valid notify, then three malformed
  // ones, too short, unknown type as a lone 48-byte type 4 header, and wrong length as a 72-byte
  // notify header padded to 104 bytes.
  const std::string sync = lab::ByteWriter(48).Put<int32_t>(0, 48).Put<int32_t>(4, 4).bytes();
  const std::string notify_long_as_monitoring =
      lab::ByteWriter(104).Put<int32_t>(0, 72).Put<int32_t>(4, 3).bytes();
  for (const std::string& bytes :
       {MonitoringDatagram(fields), NotifyDatagram(7, "127.0.0.1", 1'700'000'000'001, "ts-1"),
        std::string("abc"), sync, notify_long_as_monitoring}) {
    // Replies go to the port the request came from, which the request itself names as the one the
    // monitor receives on.
    ASSERT_TRUE(device_->SendTo(request->from, bytes));
  }
  const auto second = WaitForRequest(*device_);
  ASSERT_TRUE(second) << "no request repeated within the run";
  // The repeat must come from the same port, so resending keeps the one socket.
  EXPECT_EQ(second->from, request->from);

  ExpectExitZero(*monitor);
  // Objects are sorted by kind, keeping output order within each kind; a line with no kind would
  // land under the empty key.
  std::map<std::string, std::vector<json>> by_kind;
  for (const json& object : JsonLines(*monitor))
    by_kind[object.value("kind", "")].push_back(object);

  EXPECT_GE(by_kind["request"].size(), 2u);
  // Every request names the device endpoint and the loopback address and port the replies went to.
  for (const json& sent : by_kind["request"]) {
    EXPECT_EQ(sent["device"], device_->endpoint());
    EXPECT_EQ(sent["monitoringAddress"], "127.0.0.1");
    EXPECT_EQ(sent["monitoringPort"], request->from.port);
    EXPECT_EQ(sent["monitoringOn"], 1);
  }
  ASSERT_EQ(by_kind["monitoring"].size(), 1u);
  const json& monitoring = by_kind["monitoring"][0];
  EXPECT_EQ(monitoring["device"], device_->endpoint());
  // device and from are both the peer's endpoint, since the peer sent from the endpoint the
  // monitor was given.
  EXPECT_EQ(monitoring["from"], device_->endpoint());
  EXPECT_EQ(monitoring["syncPlay"]["syncId"], 7);
  EXPECT_EQ(monitoring["syncPlay"]["playTime"], fields.play_time);
  EXPECT_EQ(monitoring["packetClock"], fields.packet_clock);
  ASSERT_EQ(by_kind["notify"].size(), 1u);
  EXPECT_EQ(by_kind["notify"][0]["timeStamp"], "ts-1");

  std::vector<std::string> reasons;
  for (const json& malformed : by_kind["malformed"]) reasons.push_back(malformed["reason"]);
  // The malformed reasons come in the order the three bad datagrams were sent.
  EXPECT_EQ(reasons, (std::vector<std::string>{"too short", "unknown type", "wrong length"}));

  ASSERT_FALSE(by_kind["group"].empty()) << "the device reported within the last 3 s";
  // The last group line holds the single monitoring packet: one device, itself the parent, so the
  // spread is 0.
  const json& group = by_kind["group"].back();
  EXPECT_EQ(group["syncId"], 7);
  EXPECT_EQ(group["devices"], 1);
  EXPECT_EQ(group["parents"], 1);
  EXPECT_EQ(group["spreadMs"], 0);
}

TEST_F(PacewireMonitorLoopback, PlainLinesShowTheDeviceWithItsRoleAndItsGroup) {
  const auto monitor = StartMonitor({"--duration", "2", "--interval", "0.5"});
  ASSERT_TRUE(monitor);
  const auto request = WaitForRequest(*device_);
  ASSERT_TRUE(request) << monitor->ErrorOutput();
  MonitoringFields fields;
  fields.device_ip = "127.0.0.1";
  fields.is_master = 0;
  ASSERT_TRUE(device_->SendTo(request->from, MonitoringDatagram(fields)));

  ExpectExitZero(*monitor);
  const std::vector<std::string> lines = OutputLines(*monitor);
  ASSERT_GE(lines.size(), 2u);
  // The device's line is the second to last and the group line the last; the first line shows the
  // device waiting before any packet came.
  const std::string device_line = lines[lines.size() - 2];
  // The values shown are those of a default MonitoringFields with is_master 0, so the role is
  // child; age= is left open since it depends on timing.
  EXPECT_NE(device_line.find("] device " + device_->endpoint() +
                             " ip=127.0.0.1 sid=7 role=child play=1500 pages=30000 page=15000 "
                             "schedule=60000 age="),
            std::string::npos)
      << device_line;
  // parents=0 because the only member is a child.
  EXPECT_NE(lines.back().find("] group 7 devices=1 parents=0 spread=0ms"), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.front().find("] device " + device_->endpoint() + " waiting"), std::string::npos)
      << lines.front();
}

TEST_F(PacewireMonitorLoopback, OffSendsOneRequestThatSwitchesMonitoringOffAndExits) {
  const lab::CommandResult run = lab::RunCommand(
      {PACEWIRE_MONITOR_PATH, "--off", "--listen", "127.0.0.1:0", device_->endpoint()},
      kProgramTimeout);
  EXPECT_EQ(DescribeWaitStatus(run.wait_status), "exit 0") << run.error;
  const auto request = WaitForRequest(*device_);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->type, 1);
  EXPECT_EQ(request->address, "127.0.0.1");
  EXPECT_EQ(request->on, 0);
  // A 200 ms silence after the exit checks that no second request followed.
  EXPECT_FALSE(device_->WaitForDatagram(milliseconds(200))) << "one request only";
}

}  // namespace
}  // namespace tools_test
