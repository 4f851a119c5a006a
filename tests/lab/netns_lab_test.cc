// The namespace lab: devices on a bridge, processes and commands inside its
// namespaces and never in the machine's, and namespaces removed when done.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/netns_entry.h"
#include "tests/lab/lab_for_test.h"

namespace lab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// `ip netns list` follows each name with a space or a line end, so requiring one of them keeps a
// name from matching a longer name that starts with it; a failed listing has empty output and
// counts as not listed.
bool NamespaceListed(const std::string& name) {
  const CommandResult listed = RunCommand({FindProgram("ip"), "netns", "list"}, seconds(10));
  return listed.output.find(name + " ") != std::string::npos ||
         listed.output.find(name + "\n") != std::string::npos;
}

// Each case is one thing to refuse: a subnet outside the private ranges (172.32 lies just past
// 172.16/12, 192.169 just past 192.168), a subnet of four parts, host number 0 or 255, a repeated
// host number, or no devices at all.
TEST(NetnsLab, RefusesOptionsThatWouldReachBeyondAPrivateLab) {
  struct Case {
    std::string subnet;
    std::vector<int> host_numbers;
  };
  const std::vector<Case> cases = {
      {"8.8.8", {1}},   {"172.32.0", {1}},  {"192.169.1", {1}},  {"10.77.0.1", {1}},
      {"10.77.0", {0}}, {"10.77.0", {255}}, {"10.77.0", {5, 5}}, {"10.77.0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet + " with " + std::to_string(c.host_numbers.size()) + " devices");
    LabProblem problem;
    EXPECT_EQ(NetnsLab::Create({.host_numbers = c.host_numbers, .subnet = c.subnet}, &problem),
              nullptr);
    // kFailed rather than kCannotMakeNamespaces, so these refusals fail the test instead of
    // skipping it, even on a machine that cannot make namespaces.
    EXPECT_EQ(problem.kind, LabProblem::kFailed) << problem.reason;
  }
}

TEST(NetnsLab, GivesEachDeviceItsAddressAndADefaultRouteIntoTheBridge) {
  std::unique_ptr<NetnsLab> lab;
  MakeLabForTest({.host_numbers = {5, 6}}, &lab);
  if (!lab) return;

  const std::string ip = Program("ip");
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(lab->device(k).netns);
    // With no subnet given the devices sit in 10.77.0, as the expected broadcast address shows;
    // `-o` puts each address on one line, hence the fixed spacing after the device name.
    const CommandResult address = lab->RunInNamespace(k, {ip, "-4", "-o", "addr", "show"});
    ASSERT_TRUE(address.succeeded()) << address.error;
    EXPECT_NE(address.output.find("eth0    inet " + lab->device(k).address + "/24 brd 10.77.0.255"),
              std::string::npos)
        << address.output;
    EXPECT_NE(address.output.find("lo    inet 127.0.0.1/8"), std::string::npos) << address.output;
    const CommandResult route = lab->RunInNamespace(k, {ip, "route", "show", "default"});
    // No gateway: the default route sends everything straight out of eth0, and `ip` ends the line
    // with a space.
    EXPECT_EQ(route.output, "default dev eth0 scope link \n");
  }
}

TEST(NetnsLab, RunsProcessesInTheDevicesNamespaceNeverInTheMachines) {
  std::unique_ptr<NetnsLab> lab;
  MakeLabForTest({.host_numbers = {5, 6}}, &lab);
  if (!lab) return;

  // readlink does not end its result with a terminator; the zeroed buffer and the size minus one
  // keep one in place for the string below.
  char own[64] = {};
  ASSERT_GT(readlink("/proc/self/ns/net", own, sizeof own - 1), 0);
  const CommandResult first = lab->RunInNamespace(0, {Program("readlink"), "/proc/self/ns/net"});
  const CommandResult second = lab->RunInNamespace(1, {Program("readlink"), "/proc/self/ns/net"});
  ASSERT_TRUE(first.succeeded()) << first.error;
  // The readlink program adds a newline that the call above does not, hence the "\n" here.
  EXPECT_NE(first.output, std::string(own) + "\n");
  EXPECT_NE(second.output, std::string(own) + "\n");
  EXPECT_NE(first.output, second.output);

  std::string error;
  // Two devices means indexes 0 and 1 only; index 2 gets no process.
  EXPECT_EQ(lab->Spawn(2, {Program("true")}, &error), nullptr) << "no device 2 in this lab";
}

TEST(NetnsLab, DevicesReachEachOtherOverTheBridge) {
  std::unique_ptr<NetnsLab> lab;
  MakeLabForTest({.host_numbers = {5, 6}}, &lab);
  if (!lab) return;

  std::string error;
  // Recording starts before anything is sent, so the datagram is kept for WaitFor below rather
  // than missed.
  const auto receiver = lab->OpenUdpSocket(1, 40000, &error);
  ASSERT_TRUE(receiver) << error;
  receiver->StartRecording();
  // Port 0 lets the kernel choose; port() then reports the one it chose, which the source check
  // below compares against.
  const auto sender = lab->OpenUdpSocket(0, 0, &error);
  ASSERT_TRUE(sender) << error;
  ASSERT_TRUE(sender->SendTo(lab->device(1).address, 40000, "ping", &error)) << error;

  const auto arrived = receiver->received().WaitFor(
      [](const Datagram& datagram) { return datagram.bytes == "ping"; }, seconds(5));
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->value.source_address, lab->device(0).address);
  EXPECT_EQ(arrived->value.source_port, sender->port());
}

TEST(NetnsLab, EndsItsProcessesAndRemovesItsNamespacesWhenDestroyed) {
  std::unique_ptr<NetnsLab> lab;
  MakeLabForTest({.host_numbers = {5}}, &lab);
  if (!lab) return;

  std::string error;
  // The shell ignores SIGTERM, so the stop below has to escalate; waiting for "ready" makes sure
  // the trap is set first.
  ChildProcess* stubborn =
      lab->Spawn(0, {Program("sh"), "-c", "trap '' TERM; echo ready; sleep 60"}, &error);
  ASSERT_NE(stubborn, nullptr) << error;
  ASSERT_TRUE(
      stubborn->output().WaitFor([](const std::string& l) { return l == "ready"; }, seconds(10)));
  const pid_t pid = stubborn->pid();
  // Copied while the lab exists, since the names are checked again after it is destroyed.
  const std::vector<std::string> names = lab->namespaces();
  for (const std::string& name : names) EXPECT_TRUE(NamespaceListed(name)) << name;

  lab->StopAll(milliseconds(200));
  lab.reset();

  // kill with signal 0 only checks for the process; failing shows it was both ended and reaped.
  EXPECT_NE(kill(pid, 0), 0) << "the process is gone and reaped";
  for (const std::string& name : names) EXPECT_FALSE(NamespaceListed(name)) << name;
}

TEST(NetnsLab, RemovesTheNamespacesOfLabsWhoseOwnerHasEnded) {
  std::unique_ptr<NetnsLab> lab;
  MakeLabForTest({.host_numbers = {5}}, &lab);
  if (!lab) return;

  // A forked child that is already reaped gives a pid whose owner has ended, for naming a stale
  // lab.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string ip = Program("ip");
  const std::string stale = std::string(NetnsLab::kNamePrefix) + std::to_string(ended) + "-x0-br";
  // Owned by pid 1, which never ends; our own pid keeps the name apart from
  // other runs of this test.
  const std::string live =
      std::string(NetnsLab::kNamePrefix) + "1-x" + std::to_string(getpid()) + "-br";
  // The destructor deletes both names however the test ends, including after an ASSERT returns
  // early; deleting a name already removed just fails, and the result is ignored.
  struct RemovedAtTheEnd {
    std::string ip;
    std::vector<std::string> names;
    ~RemovedAtTheEnd() {
      for (const std::string& name : names) RunCommand({ip, "netns", "delete", name}, seconds(10));
    }
  } made_here{ip, {stale, live}};
  ASSERT_TRUE(RunCommand({ip, "netns", "add", stale}, seconds(10)).succeeded());
  ASSERT_TRUE(RunCommand({ip, "netns", "add", live}, seconds(10)).succeeded());

  std::string problems;
  const std::vector<std::string> removed = NetnsLab::RemoveStaleLabs(&problems);
  EXPECT_THAT(removed, testing::Contains(stale)) << problems;
  EXPECT_THAT(removed, testing::Not(testing::Contains(live)));
  EXPECT_FALSE(NamespaceListed(stale));
  EXPECT_TRUE(NamespaceListed(live));
  // The running lab's own namespaces carry this process's pid and must survive the cleanup.
  for (const std::string& name : lab->namespaces()) EXPECT_TRUE(NamespaceListed(name)) << name;
}

TEST(NetnsLab, RunsCommandsInTheBridgesNamespaceWhereEveryDeviceIsPluggedIn) {
  std::unique_ptr<NetnsLab> lab;
  MakeLabForTest({.host_numbers = {5, 6}}, &lab);
  if (!lab) return;

  // Lists the links whose master is br0: each device's veth port should be one of them.
  const CommandResult ports =
      lab->RunInBridge({Program("ip"), "-o", "link", "show", "master", "br0"});
  ASSERT_TRUE(ports.succeeded()) << ports.error;
  EXPECT_THAT(ports.output, HasSubstr(" veth0@"));
  EXPECT_THAT(ports.output, HasSubstr(" veth1@"));

  std::string error;
  std::string bridge_namespace;
  ChildProcess* in_bridge = lab->SpawnInBridge(
      {Program("readlink"), "/proc/self/ns/net"}, &error,
      {.on_line = [&](std::string_view line, Clock::time_point) { bridge_namespace = line; }});
  ASSERT_NE(in_bridge, nullptr) << error;
  ASSERT_TRUE(in_bridge->WaitForExit(seconds(10)));
  // Reading is finished after the exit so that the handler has run before bridge_namespace is
  // read.
  in_bridge->FinishReading();
  char own[64] = {};
  ASSERT_GT(readlink("/proc/self/ns/net", own, sizeof own - 1), 0);
  const CommandResult device = lab->RunInNamespace(0, {Program("readlink"), "/proc/self/ns/net"});
  ASSERT_TRUE(device.succeeded()) << device.error;
  EXPECT_NE(bridge_namespace, "");
  EXPECT_NE(bridge_namespace, own);
  EXPECT_NE(bridge_namespace + "\n", device.output);
}

TEST(NetnsLab, NothingEntersTheHarnesssOwnNamespaceEvenUnderALabName) {
  std::unique_ptr<NetnsLab> lab;
  MakeLabForTest({.host_numbers = {5}}, &lab);  // for root and `ip`; skips without
  if (!lab) return;

  // `ip netns attach` names the harness's own namespace like any other;
  // deleting the name later leaves the namespace itself alone. Named after
  // this process, so the stale-lab cleanup removes it should the test die.
  const std::string ip = Program("ip");
  // The pid in the name matches the prefix, pid, dash pattern RemoveStaleLabs goes by.
  const std::string own = std::string(NetnsLab::kNamePrefix) + std::to_string(getpid()) + "-own";
  struct NameRemovedAtTheEnd {
    std::string ip, name;
    ~NameRemovedAtTheEnd() { RunCommand({ip, "netns", "delete", name}, seconds(10)); }
  } named_here{ip, own};
  const CommandResult attached =
      RunCommand({ip, "netns", "attach", own, std::to_string(getpid())}, seconds(10));
  ASSERT_TRUE(attached.succeeded()) << attached.error;

  std::string error;
  EXPECT_EQ(ChildProcess::Start({Program("true")}, &error, {.netns = own}), nullptr);
  EXPECT_THAT(error, HasSubstr("own network namespace"));
  EXPECT_FALSE(RunCommand({Program("true")}, seconds(10), own).started);
  // Cleared so that the check below sees the socket's own error, not the one left by Start.
  error.clear();
  EXPECT_LT(UdpSocketInsideNetns(own, &error), 0) << "the namespace socket and the flooder";
  EXPECT_THAT(error, HasSubstr("own network namespace"));
}

}  // namespace
}  // namespace lab
