/*
 * Runs one churn seed on a simulated LAN and reports what its trace audit and heap checks found.
 * The LAN holds two Pacewire devices (one at the pacewire address, one at the parent address) and
 * a Cuebell device, with reference pages on both Pacewire devices. The pacewire and cuebell hosts
 * restart over and over, two CommandStreams send them page messages, the pacewire host's clock is
 * stepped, and a FloodPeer floods their ports. Every random choice comes from the seed, through
 * the run's shared Random or the peer's own, so one seed replays the same run. The LAN advances in
 * short slices, and each slice's trace events are handed to a TraceAudit and then cleared. The
 * heap is measured after a third of the run and again at the end.
 */
#include "tools/chaos/churn.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "pacewire/packets.h"
#include "platform/pp.h"
#include "platform/sim/sim.h"
#include "scenario/module_world.h"
#include "scenario/reference_page.h"
#include "tools/chaos/heap_bytes.h"
#include "tools/chaos/trace_audit.h"

namespace chaos {
namespace {

constexpr uint64_t kChurnSalt = 0x5EEDC4A05C4A05ull;
constexpr char kPacewireAddress[] = "10.0.0.10";
constexpr char kCuebellAddress[] = "10.0.0.11";
constexpr char kParentAddress[] = "10.0.0.12";
constexpr char kPeerAddress[] = "10.0.0.50";
constexpr char kBroadcastAddress[] = "10.0.0.255";
constexpr uint16_t kSyncPort = 47475;
constexpr uint16_t kEventPort = 55555;
constexpr uint16_t kMonitoringPort = 50000;
constexpr int32_t kSyncId = 1;
// Length of one LAN slice between harvests. Clearing the trace and the posted values this often
// keeps those records small.
constexpr int64_t kHarvestUs = 100'000;
// Room for the datagrams on the wire and the containers' capacity steps.
constexpr int64_t kHeapSlackBytes = 16 * 1024;

// Dereferences the parse result unchecked; it is called only with the fixed addresses above.
uint32_t Address(const char* text) {
  return *sim::ParseIpv4(text);
}

// The sync id is kSyncId four times in five, else a draw in [-5, 5], which can also be 1. The
// other fields are drawn over ranges that include negative times.
std::string SyncPacketBytes(sim::Random& draw) {
  // Drawn one after the other: the order of the draws is part of the run.
  const int32_t sync_id = draw.Chance(0.8) ? kSyncId : static_cast<int32_t>(draw.UniformInt(-5, 5));
  const int64_t play_time = draw.UniformInt(-100000, 100000);
  const int64_t elapsed = draw.UniformInt(-100000, 1000000);
  const auto ip_last_number = static_cast<int32_t>(draw.UniformInt(0, 255));
  const auto page_duration = static_cast<int32_t>(draw.UniformInt(0, 20000));
  const auto schedule_duration = static_cast<int32_t>(draw.UniformInt(0, 60000));
  return pacewire::BytesOf(pacewire::MakeSyncPlay(sync_id, play_time, elapsed, ip_last_number,
                                                  page_duration, schedule_duration));
}

std::string MonitoringRequestBytes(sim::Random& draw) {
  return pacewire::BytesOf(
      pacewire::MakeSetMonitoringRequest(kPeerAddress, kMonitoringPort, draw.Chance(0.7)));
}

// Length is drawn in [1, most], so the result is never empty; each byte is drawn over the full
// 0..255 range.
std::string RandomBytes(sim::Random& draw, int64_t most) {
  std::string bytes(static_cast<size_t>(draw.UniformInt(1, most)), '\0');
  for (auto& byte : bytes) byte = static_cast<char>(draw.UniformInt(0, 255));
  return bytes;
}

// Printable ASCII from space to tilde, 1 to 300 characters long.
std::string EventText(sim::Random& draw) {
  std::string text(static_cast<size_t>(draw.UniformInt(1, 300)), 'a');
  for (auto& c : text) c = static_cast<char>(draw.UniformInt(' ', '~'));
  return text;
}

// A neighbour that floods the devices' ports from one socket allowed to
// broadcast, and listens where it sends the devices' monitoring packets.
class FloodPeer {
 public:
  // The peer draws from its own generator, seeded from the seed and kChurnSalt. Its sends
  // therefore do not shift the draws of the shared generator that RunChurn uses. The buffer is
  // large enough for any UDP datagram.
  FloodPeer(sim::Lan& lan, uint64_t seed, int64_t gap_us)
      : draw_(seed ^ kChurnSalt),
        gap_us_(gap_us),
        embedding_(lan.AddHost(kPeerAddress).AddEmbedding()),
        sender_(embedding_.handle()),
        listener_(embedding_.handle()),
        buffer_(65536) {}
  // Removes the peer's embedding from its host, so the peer must go before the LAN it was added
  // to.
  ~FloodPeer() { embedding_.host()->RemoveEmbedding(); }
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;

  void Start() {
    // The sender's bind and option results are ignored. The listener starts receiving only once
    // its bind reports PP_OK. SendNext starts right away, without waiting for either bind to
    // complete.
    embedding_.RunOnMainLoop([this] {
      const pp::CompletionCallback ignore([](int32_t) {});
      sender_.Bind(pp::NetAddress::FromHostOrder(sim::kAnyAddress, 0), ignore);
      sender_.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true), ignore);
      listener_.Bind(pp::NetAddress::FromHostOrder(sim::kAnyAddress, kMonitoringPort),
                     pp::CompletionCallback([this](int32_t result) {
                       if (result == PP_OK) Listen();
                     }));
      SendNext();
    });
  }

 private:
  // Received data is discarded. Each successful receive re-arms the next one, and a negative
  // result ends listening for good.
  void Listen() {
    listener_.RecvFrom(buffer_.data(), static_cast<int32_t>(buffer_.size()),
                       pp::CompletionCallbackWithOutput<pp::NetAddress>(
                           [this](int32_t result, const pp::NetAddress&) {
                             if (result >= 0) Listen();
                           }));
  }

  void SendNext() {
    uint32_t to = Address(kBroadcastAddress);
    uint16_t port = kSyncPort;
    std::string bytes;
    // Six equally likely cases. Cases 0 and 1 give sync packets two times in six. Case 4 sends
    // random bytes to the broadcast address at either port.
    switch (draw_.UniformInt(0, 5)) {
      case 0:
      case 1:
        bytes = SyncPacketBytes(draw_);
        if (draw_.Chance(0.5)) to = Address(kPacewireAddress);
        break;
      case 2:
        bytes = MonitoringRequestBytes(draw_);
        to = Address(draw_.Chance(0.5) ? kPacewireAddress : kParentAddress);
        break;
      case 3:
        // Empty: a device takes it for a failed receive and makes its receiver again.
        to = Address(draw_.Chance(0.5) ? kPacewireAddress : kCuebellAddress);
        // The empty datagram goes to the sync port when it is aimed at the Pacewire device and to
        // the event port when it is aimed at the Cuebell device.
        port = to == Address(kPacewireAddress) ? kSyncPort : kEventPort;
        break;
      case 4:
        bytes = RandomBytes(draw_, 1500);
        port = draw_.Chance(0.5) ? kSyncPort : kEventPort;
        break;
      default:
        bytes = EventText(draw_);
        port = kEventPort;
        if (draw_.Chance(0.5)) to = Address(kCuebellAddress);
        break;
    }
    sender_.SendTo(bytes.data(), static_cast<int32_t>(bytes.size()),
                   pp::NetAddress::FromHostOrder(to, port), pp::CompletionCallback());
    // The next send comes after a delay drawn in [0, 2 * gap_us], so sends average one per gap_us.
    // The chain reschedules itself with no end of its own.
    embedding_.RunOnMainLoop([this] { SendNext(); }, draw_.UniformInt(0, 2 * gap_us_));
  }

  sim::Random draw_;
  int64_t gap_us_;
  sim::SimEmbedding& embedding_;
  pp::UDPSocket sender_;
  pp::UDPSocket listener_;
  std::vector<char> buffer_;
};

// Page messages every few milliseconds, each drawn when it is sent (a
// schedule drawn in advance would hold the whole run in the queue).
class CommandStream {
 public:
  // The stream holds the run's shared Random by reference. Its draws interleave with the other
  // stream's in the order the events fire.
  CommandStream(scenario::Device& device, sim::Random& draw, int64_t until_us)
      : device_(device), draw_(draw), until_us_(until_us) {}
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;

  void Start() { ScheduleNext(); }

 private:
  void ScheduleNext() {
    sim::Lan& lan = device_.host().lan();
    // Only one send is pending at a time: each fired event sends, then schedules the next one 1 to
    // 20 ms later. The chain stops at the first time drawn at or beyond until_us.
    const int64_t at = lan.now_us() + draw_.UniformInt(1'000, 20'000);
    if (at >= until_us_) return;
    lan.scheduler().At(at, [this] {
      if (device_.kind() == scenario::ModuleKind::kPacewire) {
        SendPacewireCommand();
      } else {
        SendCuebellCommand();
      }
      ScheduleNext();
    });
  }

  void SendPacewireCommand() {
    static const char* const kKeys[] = {"START_CLOCK_WITH_SYNC_ID",
                                        "SET_DEVICEIP",
                                        "SET_PORT",
                                        "SET_TOTAL_PLAYTIME",
                                        "SET_TOTAL_SCHEDULE_PLAYTIME",
                                        "PLAYER_TIMESTAMP_INFO",
                                        "SET_ADJUST_DURATION",
                                        "MOVE_PAGE_TO",
                                        "SET_SCHEDULE_START_CLOCK",
                                        "SET_ELAPSED_PAGES_PLAYTIME",
                                        "NO_SUCH_KEY"};
    // Two percent of commands skip the key/value form and post a bare string to the page.
    if (draw_.Chance(0.02)) {
      device_.host().page().Send(pp::Var("not a dictionary"));
      return;
    }
    const std::string key = kKeys[draw_.UniformInt(0, static_cast<int64_t>(std::size(kKeys)) - 1)];
    // A value in [-5000, 60000] is drawn for every key. The three keys below then replace it. Four
    // times in five they get the run's own sync id, address or sync port, and otherwise a
    // mismatched one.
    std::string value = std::to_string(draw_.UniformInt(-5000, 60000));
    if (key == "START_CLOCK_WITH_SYNC_ID") value = draw_.Chance(0.8) ? "1" : "-1";
    if (key == "SET_DEVICEIP") value = draw_.Chance(0.8) ? kPacewireAddress : "-1";
    if (key == "SET_PORT") value = draw_.Chance(0.8) ? "47475" : "47476";
    device_.Send(key, value);
  }

  void SendCuebellCommand() {
    // Five outcomes: cases 0 to 2 each once, and EVENT_TYPE with random text for both 3 and 4. The
    // port values match kEventPort four times in five.
    switch (draw_.UniformInt(0, 4)) {
      case 0:
        device_.Send("DEBUGGER", "");
        break;
      case 1:
        device_.Send("SET_SEND_PORT", draw_.Chance(0.8) ? "55555" : "55556");
        break;
      case 2:
        device_.Send("SET_PORT", draw_.Chance(0.8) ? "55555" : "55557");
        break;
      default:
        device_.Send("EVENT_TYPE", EventText(draw_));
        break;
    }
  }

  scenario::Device& device_;
  sim::Random& draw_;
  int64_t until_us_;
};

// Lives of a few hundred milliseconds, and now and then one long enough for
// the sockets to be made (on the 31st tick) and flooded before it ends.
uint64_t ScheduleRestarts(sim::Host& host, sim::Random& draw, int64_t duration_us) {
  // Each life is measured from when the host comes back. For example, a life of 200000 µs and a
  // down time of 10000 µs restart the host at 200000, and the next life counts from 210000. The
  // loop stops at the first restart that would fall at or after duration_us, and that restart is
  // not scheduled.
  uint64_t restarts = 0;
  for (int64_t start = 0;;) {
    const int64_t life = draw.Chance(0.7) ? draw.UniformInt(100'000, 600'000)
                                          : draw.UniformInt(3'200'000, 4'500'000);
    const int64_t down = draw.UniformInt(0, 50'000);
    if (start + life >= duration_us) return restarts;
    host.RestartAt(start + life, down);
    ++restarts;
    start += life + down;
  }
}

}  // namespace

ChurnReport RunChurn(uint64_t seed, const ChurnSettings& settings) {
  ChurnReport report;
  report.seed = seed;
  TraceAudit audit({"[ERR]: NaClInstance is dead.", "[ERR]: NaClInstance of Cuebell is dead."});

  // Short, jittered one-way delays. Recording the trace is what lets harvest hand each event to
  // the audit.
  sim::LanOptions options;
  options.seed = seed;
  options.faults.one_way_delay_min_us = 100;
  options.faults.one_way_delay_mean_us = 300;
  options.faults.jitter_us = 200;
  options.trace_mode = sim::Trace::Mode::kRecord;
  scenario::ModuleWorld world(options);
  sim::Lan& lan = world.lan();
  // The shared generator for restarts, commands and clock steps, salted differently from the
  // FloodPeer's.
  sim::Random draw(seed ^ (kChurnSalt << 1));

  scenario::Device& pacewire = world.AddDevice(kPacewireAddress, scenario::ModuleKind::kPacewire);
  scenario::Device& cuebell = world.AddDevice(kCuebellAddress, scenario::ModuleKind::kCuebell);
  scenario::Device& parent = world.AddDevice(kParentAddress, scenario::ModuleKind::kPacewire);
  std::vector<std::unique_ptr<scenario::ReferencePage>> pages;
  pages.push_back(std::make_unique<scenario::ReferencePage>(pacewire, kSyncId,
                                                            std::vector<int64_t>{1500, 700}));
  pages.push_back(
      std::make_unique<scenario::ReferencePage>(parent, kSyncId, std::vector<int64_t>{1500, 700}));
  // The restart plans of both hosts are drawn up front, before any command draws. Reordering these
  // calls changes which run a seed gives. The parent host is never restarted.
  ScheduleRestarts(pacewire.host(), draw, settings.duration_us);
  ScheduleRestarts(cuebell.host(), draw, settings.duration_us);
  CommandStream pacewire_commands(pacewire, draw, settings.duration_us);
  CommandStream cuebell_commands(cuebell, draw, settings.duration_us);
  pacewire_commands.Start();
  cuebell_commands.Start();
  // One to four clock steps, each at a time drawn over the whole run and by up to ±60 s, all on
  // the pacewire host.
  for (int steps = static_cast<int>(draw.UniformInt(1, 4)); steps > 0; --steps) {
    pacewire.host().StepClockAt(draw.UniformInt(0, settings.duration_us),
                                draw.UniformInt(-60'000'000, 60'000'000));
  }

  auto peer = std::make_unique<FloodPeer>(lan, seed, settings.flood_gap_us);
  peer->Start();

  // After counting, the trace events and every device's posted values are dropped. Without this
  // they would grow across the run and swamp the heap comparison.
  const auto harvest = [&] {
    for (const auto& event : lan.trace().events()) {
      audit.Take(event);
      if (event.kind == sim::TraceKind::kPageMessage) ++report.page_messages;
    }
    lan.trace().ClearEvents();
    for (const auto& device : world.devices()) device->page().Clear();
  };
  // The heap in use, less the capacity (not the size) of the records this run keeps itself. This
  // way only growth inside the devices and the LAN shows.
  const auto heap = [&] {
    int64_t records = 0;
    for (const auto& page : pages) {
      records +=
          static_cast<int64_t>(page->samples().capacity() * sizeof(scenario::PositionSample) +
                               page->role_events().capacity() * sizeof(scenario::RoleEvent));
    }
    for (const auto& device : world.devices()) {
      records +=
          static_cast<int64_t>(device->page().posted().capacity() * sizeof(sim::PostedValue));
    }
    records += static_cast<int64_t>(lan.trace().events().capacity() * sizeof(sim::TraceEvent));
    return HeapBytesInUse() - records;
  };
  // For example, with now at 250000 and end at 300000, one RunUntil(300000) and one harvest
  // follow.
  const auto run_until = [&](int64_t end_us) {
    while (lan.now_us() < end_us) {
      lan.RunUntil(std::min(end_us, lan.now_us() + kHarvestUs));
      harvest();
    }
  };

  // Growth is judged between a third of the run and its end. Only restarts counted by the audit in
  // that span earn extra allowance.
  run_until(settings.duration_us / 3);
  report.early_heap_bytes = heap();
  const uint64_t early_stops = audit.stops();
  run_until(settings.duration_us);
  report.late_heap_bytes = heap();
  report.restarts_between = audit.stops() - early_stops;
  // The digest is taken before the audit is finished.
  report.trace_digest = lan.trace().digest();
  audit.Finish();

  report.restarts = audit.stops();
  report.datagrams_delivered = audit.deliveries();
  report.posts = audit.posts();
  report.dropped_work = audit.dropped_work();
  report.problems = audit.problems();
  // For example, 5 restarts in between allow 16384 bytes plus 5 times kHeapPerRestartBytes.
  const int64_t allowed =
      kHeapSlackBytes + static_cast<int64_t>(report.restarts_between) * kHeapPerRestartBytes;
  if (report.late_heap_bytes - report.early_heap_bytes > allowed) {
    report.problems.push_back("the heap grew by " +
                              std::to_string(report.late_heap_bytes - report.early_heap_bytes) +
                              " bytes over " + std::to_string(report.restarts_between) +
                              " restarts (allowed " + std::to_string(allowed) + ")");
  }
  // A run that restarted too little or delivered nothing also counts as a problem.
  if (report.restarts < 10) report.problems.push_back("fewer than 10 restarts happened");
  if (report.datagrams_delivered == 0) report.problems.push_back("no datagram was delivered");

  // The peer and the pages are released here, before the command streams and the world leave
  // scope.
  peer.reset();
  pages.clear();
  return report;
}

}  // namespace chaos
