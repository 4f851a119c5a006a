// A small network of Linux network namespaces for tests and benchmarks that put
// real module processes on a real (virtual) LAN without any packet reaching the machine's
// own network.
//
// Layout: one namespace holds a bridge; each device has a namespace of its own
// with one interface, eth0, joined to the bridge by a veth pair, an address
// subnet.N/24, lo up and a default route through eth0 (so even the limited
// broadcast 255.255.255.255 goes into the bridge and nowhere else). No
// interface of the lab ever exists in the machine's own namespace.
//
// Names are "pwtest-<pid>-<tag><n>-br" and "...-d<k>", <pid> being the process
// that owns the lab. A lab whose owner has died is stale: the next lab (and the
// cleanup step that runs after the tests) removes it. The lab owns every
// process it starts and ends them all, then removes its namespaces, when it is
// destroyed. Make and use a lab from one thread that lives as long as the lab
// (a test's main thread): the processes it starts are killed when that thread
// ends.
//
// Use:
//   LabProblem problem;
//   auto lab = NetnsLab::Create({.host_numbers = {11, 12}}, &problem);
//   if (!lab) ...skip when problem.kind == kCannotMakeNamespaces, else fail...
//   ChildProcess* module = lab->Spawn(0, {"/abs/path/pacewire-host"}, &error);
//   module->WriteLine(R"({"key":"SET_DEVICEIP","value":"10.77.0.11"})");
//   module->Signal(SIGSTOP);  // the device freezes; SIGCONT resumes it
//   auto observer = lab->OpenUdpSocket(1, 47475, &error);
//   observer->StartRecording();  // observer->received() fills up
// (tests/lab/lab_for_test.h does the skip-or-fail inside a GoogleTest test.)
//
// Faults on the wire: with `tap_switch_program` set, the devices' eth0 are TAP
// devices of the lab's own switch (the program lab-tap-switch, run in the
// bridge's namespace) instead of veths on a kernel bridge; everything else
// stays as it is. Its faults change while the lab runs, one command line at a
// time (lab/tap_switch_commands.h has them all; ports are device indexes):
//   auto lab = NetnsLab::Create({.host_numbers = {11, 12, 13},
//                                .tap_switch_program = "/abs/path/lab-tap-switch",
//                                .tap_switch_seed = 42}, &problem);
//   lab->CommandTapSwitch("set 2 delay 30ms jitter 10ms", &error);  // "ok"
//   lab->CommandTapSwitch("partition 0/1,2", &error);                 // "ok"
//   lab->CommandTapSwitch("heal", &error);                            // "ok"
//   lab->CommandTapSwitch("stats", &error);  // {"ports":[{"port":0,"received":...},...]}
//   lab->CommandTapSwitchAtOnce({"clear", "set 0,1>2 loss 20%"}, &error);  // no frame between
//   lab->SpawnInBridge({tshark, "-i", lab->capture_interface(), "-w", file}, &error);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lab/child_process.h"
#include "lab/namespace_socket.h"
#include "lab/netns_entry.h"

namespace lab {

struct LabOptions {
  // The last number of each device's address, one device per entry (1 to 254,
  // all different).
  std::vector<int> host_numbers = {1, 2};
  // The first three numbers of the lab's /24, a private range.
  std::string subnet = "10.77.0";
  // A short word in the namespace names that tells labs apart in `ip netns list`.
  std::string tag = "lab";
  // The absolute path of lab-tap-switch, to join the devices through it; empty:
  // through a kernel bridge.
  std::string tap_switch_program = {};
  // The seed of the switch's fault draws: the same seed, commands and traffic
  // give each frame the same fate.
  uint64_t tap_switch_seed = 1;
};

struct LabDevice {
  std::string netns;    // the namespace's name
  std::string address;  // dotted IPv4 on its eth0
  int host_number = 0;  // the address's last number
};

// Why a lab could not be made. kCannotMakeNamespaces means the machine does not
// let this process make them (not root, no `ip`, no kernel support; for a lab
// with the TAP switch, no /dev/net/tun): a test skips. kFailed is a fault worth a failing test.
struct LabProblem {
  enum Kind { kNone, kCannotMakeNamespaces, kFailed };
  Kind kind = kNone;
  std::string reason;
};

class NetnsLab {
 public:
  static constexpr const char* kNamePrefix = "pwtest-";
  static constexpr size_t kMaxDevices = 64;
  static constexpr size_t kMaxProcesses = 256;
  static constexpr std::chrono::milliseconds kCommandTimeout{10000};

  // Removes stale labs, then builds this one. Nothing, with `problem` set, when
  // it cannot be built; whatever was built by then is removed again.
  static std::unique_ptr<NetnsLab> Create(const LabOptions& options, LabProblem* problem);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  const std::vector<LabDevice>& devices() const { return devices_; }
  const LabDevice& device(size_t index) const { return devices_.at(index); }
  // subnet.255
  std::string broadcast_address() const { return subnet_ + ".255"; }
  // Every namespace of the lab, the bridge's first.
  std::vector<std::string> namespaces() const;

  // Starts argv (argv[0] an absolute path) inside the device's namespace, with
  // `options` but for their namespace. The lab owns the process and ends it
  // before the lab goes away. Nothing, with `error` set, when the device is
  // unknown, its namespace is not the one the lab made, or the process cannot
  // start.
  ChildProcess* Spawn(size_t device, const std::vector<std::string>& argv, std::string* error,
                      ProcessOptions options = {});
  // The same inside the bridge's namespace, where every frame between the
  // devices passes (to capture the lab's traffic, say).
  ChildProcess* SpawnInBridge(const std::vector<std::string>& argv, std::string* error,
                              ProcessOptions options = {});
  // Runs argv to completion inside the device's namespace.
  CommandResult RunInNamespace(size_t device, const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout = kCommandTimeout);
  // Runs argv to completion inside the bridge's namespace.
  CommandResult RunInBridge(const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout = kCommandTimeout);
  // A plain UDP socket inside the device's namespace, bound to `port`.
  std::unique_ptr<NamespaceUdpSocket> OpenUdpSocket(size_t device, uint16_t port,
                                                    std::string* error);

  // Sends one command line to the lab's TAP switch and gives its answer: "ok",
  // or for "stats" the counters as JSON (TapSwitch::CountersJson). Nothing,
  // with `error` set, when the lab has no switch, the switch refuses the line
  // (`error` says why) or does not answer within kCommandTimeout. Any thread.
  std::optional<std::string> CommandTapSwitch(std::string_view line, std::string* error);
  // Several command lines in one write, which the switch reads and runs
  // together, between two frames: a change of many links lands at once (up
  // to 4096 bytes, what a pipe takes in one piece and the switch reads). False,
  // with `error` set, when a line is refused or unanswered (the lines before
  // it have taken effect). Only for commands answered "ok" (not "stats").
  bool CommandTapSwitchAtOnce(const std::vector<std::string>& lines, std::string* error);
  // The switch's process (to freeze it, or read its stderr); null when the lab
  // has none. StopAll leaves it running: it goes with the lab.
  ChildProcess* tap_switch() { return tap_switch_.get(); }
  // The interface in the bridge's namespace where every frame between the
  // devices shows, for a capture there (`tshark -i` through SpawnInBridge):
  // the bridge itself, or the switch's mirror, which shows each frame as the
  // switch takes it in, before its faults.
  std::string capture_interface() const { return tap_switch_ ? kMirrorInterface : "br0"; }
  static constexpr const char* kMirrorInterface = "mirror0";

  // Ends every process the lab started: end of input for all, `grace` to exit,
  // then SIGTERM (and SIGCONT for the stopped), `grace` again, then SIGKILL.
  void StopAll(std::chrono::milliseconds grace);

  // Removes the namespaces of labs whose owner process has ended. Returns the
  // names removed; `problems` gets a line for each one that could not be.
  static std::vector<std::string> RemoveStaleLabs(std::string* problems);

 private:
  NetnsLab() = default;
  bool Build(const LabOptions& options, LabProblem* problem);
  // Whether `netns` is still the namespace the lab made as `made_as`, and not
  // the harness's own; `error` says why not.
  bool IsStillOurs(const std::string& netns, const NetnsId& made_as, std::string* error) const;
  bool IsDeviceStillOurs(size_t device, std::string* error) const;
  ChildProcess* SpawnIn(const std::string& netns, const std::vector<std::string>& argv,
                        std::string* error, ProcessOptions options);
  // Starts the TAP switch with a port in each device's namespace and waits for
  // its devices; false, with `reason` set, when it does not come up.
  bool StartTapSwitch(const LabOptions& options, std::string* reason);
  // Writes `lines` to the switch at once and gives one answer per line; false,
  // with `error` set, at the first refusal or missing answer.
  bool SendToTapSwitch(const std::vector<std::string>& lines, std::vector<std::string>* answers,
                       std::string* error);
  void RemoveNamespaces();

  std::string ip_;  // absolute path of the `ip` program
  std::string subnet_;
  std::string bridge_netns_;
  NetnsId bridge_id_;
  std::vector<LabDevice> devices_;
  std::vector<NetnsId> device_ids_;
  std::vector<std::string> made_;  // namespaces made so far, in order
  std::vector<std::unique_ptr<ChildProcess>> processes_;
  std::unique_ptr<ChildProcess> tap_switch_;
  std::mutex tap_switch_commands_;  // one command and its answer at a time
};

}  // namespace lab
