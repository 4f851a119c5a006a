// pacewire-monitor: switches monitoring mode on in Pacewire devices and shows
// what they report; see --help.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pacewire/packets.h"
#include "tools/common/stop_signals.h"
#include "tools/common/tool_exit.h"
#include "tools/common/udp_socket.h"
#include "tools/monitor/json_lines.h"
#include "tools/monitor/monitor_command_line.h"
#include "tools/monitor/monitor_state.h"
#include "tools/monitor/request_pacing.h"
#include "tools/monitor/table_view.h"

namespace pacewire_monitor {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A burst larger than this is read over several turns of the loop, so the
// display and the requests keep their pace.
constexpr int kMaxDatagramsPerTurn = 1000;

// Wall-clock ms since the epoch, used for receipt times and JSON timestamps because it can be
// compared with the devices' clocks.
int64_t WallMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Steady-clock ms on the clock's own epoch; pacing works on this scale, and the conversion back at
// the wake-up computation in Run relies on the same epoch.
int64_t SteadyMs(SteadyClock::time_point at) {
  return std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count();
}

// Flushes after every write so that piped output and each table redraw appear at once, not when
// the buffer fills.
void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteJson(const nlohmann::json& object) {
  // The replace error handler puts U+FFFD in place of invalid UTF-8 instead of letting dump throw;
  // output is compact, one object per line.
  Write(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// Owns the socket, the device state and the request pacing. Run alternates between sending due
// requests, showing the state and waiting on the socket until the next of these is due.
class Monitor {
 public:
  enum class Output { kTable, kLines, kJsonLines };

  // Relies on the order in which the members are declared: devices_ is moved in before state_ is
  // built from it, and started_ is set before pacing_ reads it. `options` is kept by reference and
  // must outlive the Monitor.
  Monitor(const MonitorOptions& options, std::vector<WatchedDevice> devices,
          std::unique_ptr<tool_kit::UdpSocket> socket, Output output)
      : options_(options),
        devices_(std::move(devices)),
        socket_(std::move(socket)),
        output_(output),
        state_(devices_),
        started_(SteadyClock::now()),
        pacing_(devices_.size(), options_.resend_every, SteadyMs(started_)) {}

  // Sends every device its request; false when any could not be sent.
  bool SendRequests(bool on) {
    bool all_sent = true;
    // SendRequest is called before the && so that a failure does not stop the requests to the
    // remaining devices.
    for (size_t i = 0; i < devices_.size(); ++i) all_sent = SendRequest(i, on) && all_sent;
    return all_sent;
  }

  // Runs until the duration is over or a stop signal arrives; the exit status.
  int Run(const tool_kit::StopSignals& signals) {
    // Starting at started_ makes the first turn show at once.
    SteadyClock::time_point next_show = started_;
    const SteadyClock::time_point end =
        options_.duration ? started_ + *options_.duration : SteadyClock::time_point::max();
    for (;;) {
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= end) break;
      // The results are ignored here; each failure is already stored in the state and reported by
      // SendRequest.
      for (const size_t device : pacing_.TakeDue(SteadyMs(now))) SendRequest(device, true);
      if (now >= next_show) {
        Show(now);
        // Keeps the schedule from lagging behind now. With a 1000 ms interval, next_show 5000 and
        // a show at 8200, next_show becomes 8200, so there is one more show on the next turn and
        // then 9200, not a burst of catch-up shows.
        next_show = std::max(next_show + options_.show_every, now);
      }
      // NextDueMs is on SteadyMs's scale, so it converts straight back to a steady time point.
      const SteadyClock::time_point next_request{milliseconds(pacing_.NextDueMs())};
      const SteadyClock::time_point wake = std::min({next_request, next_show, end});
      // Rounded up so the wait does not end a fraction early and leave the loop spinning with zero
      // waits. A wake time already past is clamped to 0 on the next line.
      const auto wait = std::chrono::ceil<milliseconds>(wake - SteadyClock::now());
      switch (tool_kit::WaitForInput(socket_->fd(), signals, std::max(wait, milliseconds(0)))) {
        case tool_kit::WaitOutcome::kStopRequested:
          // A stop signal still gets a final show before the normal exit status.
          Show(SteadyClock::now());
          return 0;
        case tool_kit::WaitOutcome::kFailed:
          return tool_kit::Fail(kProgram, "waiting for datagrams failed");
        case tool_kit::WaitOutcome::kReadable:
          ReadWaitingDatagrams();
          break;
        case tool_kit::WaitOutcome::kTimedOut:
          break;
      }
    }
    Show(SteadyClock::now());
    return 0;
  }

 private:
  // Sends device `i` its request; false when it could not be sent.
  bool SendRequest(size_t i, bool on) {
    const WatchedDevice& device = devices_[i];
    SentRequest request{
        device.name(), device.address, options_.listen_address, socket_->local().port, on, ""};
    if (request.monitoring_address.empty()) {
      if (auto local =
              tool_kit::LocalAddressTowards({device.address, device.port}, &request.error)) {
        request.monitoring_address = *local;
      }
    }
    if (request.error.empty()) {
      socket_->SendTo({device.address, device.port},
                      pacewire::BytesOf(pacewire::MakeSetMonitoringRequest(
                          request.monitoring_address, request.monitoring_port, on)),
                      &request.error);
    }
    // An empty error clears the one a previous request left in the row.
    state_.SetRequestError(i, request.error);
    if (output_ == Output::kJsonLines) WriteJson(RequestJson(request, WallMs()));
    if (request.error.empty()) return true;
    if (output_ != Output::kTable) {
      tool_kit::PrintError(kProgram, device.name() + ": " + request.error);
    }
    return false;
  }

  void ReadWaitingDatagrams() {
    // Reads at most kMaxDatagramsPerTurn datagrams, then goes back to the loop so that due
    // requests and shows are not held up by a burst.
    for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
      std::string error;
      const auto datagram = socket_->Receive(&error);
      // No datagram: either nothing is left waiting (no error) or the network reported an error,
      // and either way the turn ends here.
      if (!datagram) {
        // An error here is one reported back by the network (a port that was
        // unreachable, say); it is not the monitor's end.
        if (!error.empty()) tool_kit::PrintError(kProgram, error);
        return;
      }
      const TakenDatagram taken = state_.Take(datagram->bytes, datagram->length, datagram->from,
                                              ReceiptTime{WallMs(), SteadyMs(SteadyClock::now())});
      // Only rows below devices_.size() belong to named devices and have pacing entries; rows
      // added for unrequested senders come after them.
      if (taken.row && *taken.row < devices_.size()) {
        // An answer from a device moves it to the slower resend rhythm.
        pacing_.Answered(*taken.row, taken.at.steady_ms);
      }
      if (output_ == Output::kJsonLines) WriteJson(PacketJson(taken, state_));
    }
  }

  void Show(SteadyClock::time_point now) {
    // Steady now, the ms since start and the socket's local endpoint as text.
    const ViewMoment moment{SteadyMs(now),
                            std::chrono::duration_cast<milliseconds>(now - started_).count(),
                            socket_->local().ToString()};
    switch (output_) {
      case Output::kTable:
        Write(kRedrawInPlace + FormatTable(state_, moment));
        break;
      case Output::kLines:
        Write(FormatLines(state_, moment));
        break;
      case Output::kJsonLines:
        // JSON mode shows only the groups here; device state already went out as one object per
        // packet.
        for (const GroupSpread& group : state_.Groups(moment.steady_ms)) {
          WriteJson(GroupJson(group, state_, WallMs()));
        }
        break;
    }
  }

  // A reference: the options passed in must outlive the Monitor.
  const MonitorOptions& options_;
  const std::vector<WatchedDevice> devices_;
  const std::unique_ptr<tool_kit::UdpSocket> socket_;
  const Output output_;
  MonitorState state_;
  const SteadyClock::time_point started_;
  RequestPacing pacing_;
};

// Every name is resolved before the socket opens, and the first failure ends the run with Fail's
// status.
int Main(const MonitorOptions& options) {
  std::string error;
  const auto signals = tool_kit::StopSignals::Install(&error);
  if (!signals) return tool_kit::Fail(kProgram, error);
  std::vector<WatchedDevice> devices;
  for (const tool_kit::HostAndPort& named : options.devices) {
    const auto address = tool_kit::ResolveIpv4(named.host, &error);
    if (!address) return tool_kit::Fail(kProgram, error);
    devices.push_back({named.host, named.port, *address});
  }
  const tool_kit::UdpEndpoint listen{
      options.listen_address.empty() ? "0.0.0.0" : options.listen_address, options.listen_port};
  auto socket = tool_kit::UdpSocket::Open(listen, &error);
  if (!socket) return tool_kit::Fail(kProgram, error);
  // --jsonl wins. Otherwise a terminal gets the table redrawn in place, and a pipe or file gets
  // plain lines.
  const Monitor::Output output = options.jsonl                 ? Monitor::Output::kJsonLines
                                 : isatty(fileno(stdout)) != 0 ? Monitor::Output::kTable
                                                               : Monitor::Output::kLines;
  Monitor monitor(options, std::move(devices), std::move(socket), output);
  // --off sends an off request to each device once and exits, with status 1 if any of them could
  // not be sent.
  if (options.off) return monitor.SendRequests(false) ? 0 : 1;
  return monitor.Run(*signals);
}

}  // namespace
}  // namespace pacewire_monitor

int main(int argc, char** argv) {
  // The program name is left out, as ParseCommandLine expects.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return tool_kit::RunTool(pacewire_monitor::kProgram,
                           pacewire_monitor::ParseCommandLine(arguments), pacewire_monitor::Main);
}
