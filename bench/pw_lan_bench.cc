// pw-lan-bench: a sync group of pacewire-host devices, each in a network
// namespace of its own on one bridge, with the harness as every device's page,
// measured the way a page would see it:
// - a steady group: the spread of the positions the pages display (dating
//   each by "PLAYTIME_CLOCK", by the kernel's arrival of the sync packet it
//   answers, and by when the line reached the page), the time from a sync
//   packet's kernel arrival to the page's line, and each device's idle
//   processor time and memory;
// - restarts (power cuts) of the parent, a child, the highest and the lowest
//   address: the failover time and the largest jump any other page sees;
// - the same group with its devices' wall clocks hours apart (libfaketime):
//   the spread and the same restarts;
// - steps of an hour either way of the parent's wall clock and of a child's,
//   from the machine's time.
// Prints a table and, with --json, writes the figures. Needs root for the
// namespaces; exits 77 where they cannot be made, 1 when the run failed, 0
// otherwise (the figures are judged by whoever reads them).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "lab/child_process.h"
#include "lab/page_figures.h"
#include "lab/process_figures.h"

namespace {

using lab::Dating;
using lab::PacewireGroup;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Processor time a device has used so far, in microseconds (0 once it is gone).
int64_t CpuMicros(pid_t pid) {
  return lab::ProcessCpuNanos(pid).value_or(0) / 1000;
}

// A whole group settles on one parent about 6.5 s after it starts; a child
// takes over about 3.1 s after its parent fell silent. The rest is margin for
// a busy machine.
constexpr milliseconds kSettleTimeout{30000};
// How long a device stays off on a restart, and how long the group is
// watched after a restarted device has rejoined or a clock has stepped.
constexpr milliseconds kOffTime{1000};
constexpr milliseconds kWatchAfterRejoin{4000};
// A stepped clock is read again within a second; a few packets follow.
constexpr milliseconds kWatchAfterStep{5000};
constexpr int64_t kSpreadStepUs = 10000;
constexpr seconds kHour{3600};

// Limits the figures are read against.
constexpr double kSpreadP99LimitMs = 1.0;
constexpr double kSpreadMaxLimitMs = 5.0;
constexpr double kJumpLimitMs = 50.0;

void Sleep(milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

nlohmann::json ToJson(const lab::Spread& figures) {
  return {{"count", figures.count},
          {"p50_ms", figures.p50},
          {"p99_ms", figures.p99},
          {"max_ms", figures.max}};
}

std::string Row(const std::string& name, const lab::Spread& figures) {
  char text[160];
  if (figures.count == 0) {
    std::snprintf(text, sizeof text, "  %-46s        n/a\n", name.c_str());
  } else {
    std::snprintf(text, sizeof text, "  %-46s p50 %8.3f  p99 %8.3f  max %8.3f ms  (n %zu)\n",
                  name.c_str(), figures.p50, figures.p99, figures.max, figures.count);
  }
  return text;
}

double Ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

// One restart or clock step and what the pages saw of it.
struct Event {
  std::string what;
  int host_number = 0;
  std::optional<double> failover_s;  // for a parent's restart
  bool rejoined_as_child = false;    // for a restart
  bool one_parent_after = false;
  lab::PageJump jump;
};

nlohmann::json ToJson(const Event& event) {
  nlohmann::json json = {{"event", event.what},
                         {"device", event.host_number},
                         {"one_parent_after", event.one_parent_after},
                         {"largest_jump_ms", Ms(event.jump.moved_us)},
                         {"largest_jump_page", event.jump.host_number},
                         {"moves_judged", event.jump.moves}};
  if (event.failover_s) json["failover_s"] = *event.failover_s;
  if (event.what.rfind("restart", 0) == 0) json["rejoined_as_child"] = event.rejoined_as_child;
  return json;
}

std::string Row(const Event& event) {
  char failover[32] = "-";
  if (event.failover_s) std::snprintf(failover, sizeof failover, "%.3f s", *event.failover_s);
  const bool restart = event.what.rfind("restart", 0) == 0;
  char text[240];
  std::snprintf(text, sizeof text, "  %-30s .%-4d %9s  %+10.3f ms (page .%d)%s%s\n",
                event.what.c_str(), event.host_number, failover, Ms(event.jump.moved_us),
                event.jump.host_number, event.one_parent_after ? "" : "  NO SINGLE PARENT AFTER",
                restart && !event.rejoined_as_child ? "  (did not rejoin as child)" : "");
  return text;
}

class Bench {
 public:
  Bench(PacewireGroup& group, Dating dating) : group_(group), dating_(dating) {}

  // Starts every device (with its clock offset, when given) and waits for one
  // parent. False when the group did not settle.
  bool StartAll(const std::vector<std::optional<seconds>>& offsets, std::string* error) {
    for (size_t k = 0; k < group_.size(); ++k) {
      if (!group_.Start(k, error, offsets.empty() ? std::nullopt : offsets[k])) return false;
    }
    if (!group_.WaitForOneParent(kSettleTimeout)) {
      *error = "the group did not settle on one parent";
      return false;
    }
    return true;
  }

  void StopAll() {
    for (size_t k = 0; k < group_.size(); ++k) group_.Kill(k);
  }

  // Kills the device, starts it again after a while (with its clock offset,
  // when given) and watches the group.
  Event Restart(const std::string& what, size_t device, std::optional<seconds> offset) {
    Event event;
    event.what = what;
    event.host_number = group_.host_number(device);
    const std::vector<size_t> parents = group_.Parents();
    const bool was_parent = parents.size() == 1 && parents.front() == device;
    const int64_t killed_at = PacewireGroup::WallMicrosNow();
    group_.Kill(device);
    if (was_parent) {
      group_.WaitForOneParent(kSettleTimeout);
      if (const auto taken = lab::FirstParentAnnouncement(group_.Runs(), killed_at, device)) {
        event.failover_s = static_cast<double>(*taken - killed_at) / 1e6;
      }
    }
    Sleep(kOffTime);
    std::string error;
    if (!group_.Start(device, &error, offset)) {
      std::fprintf(stderr, "pw-lan-bench: %s\n", error.c_str());
      return event;
    }
    event.one_parent_after = group_.WaitForOneParent(kSettleTimeout).has_value();
    Sleep(kWatchAfterRejoin);
    const std::vector<size_t> parents_after = group_.Parents();
    event.one_parent_after = event.one_parent_after && parents_after.size() == 1;
    event.rejoined_as_child = parents_after.size() == 1 && parents_after.front() != device;
    event.jump =
        lab::LargestPageJump(group_.Runs(), dating_, killed_at, PacewireGroup::WallMicrosNow(),
                             group_.options().schedule_ms, device);
    return event;
  }

  Event StepClock(const std::string& what, size_t device, seconds offset) {
    Event event;
    event.what = what;
    event.host_number = group_.host_number(device);
    const int64_t stepped_at = PacewireGroup::WallMicrosNow();
    std::string error;
    if (!group_.SetClockOffset(device, offset, &error)) {
      std::fprintf(stderr, "pw-lan-bench: %s\n", error.c_str());
      return event;
    }
    Sleep(kWatchAfterStep);
    event.one_parent_after = group_.Parents().size() == 1;
    event.jump = lab::LargestPageJump(group_.Runs(), dating_, stepped_at,
                                      PacewireGroup::WallMicrosNow(), group_.options().schedule_ms);
    return event;
  }

  // The spreads over a window that starts now, with each device's processor
  // time and memory over it.
  nlohmann::json Steady(milliseconds window, std::string* table) {
    std::vector<int64_t> cpu_before;
    for (size_t k = 0; k < group_.size(); ++k) cpu_before.push_back(CpuMicros(group_.pid(k)));
    const int64_t from = PacewireGroup::WallMicrosNow();
    Sleep(window);
    const int64_t to = PacewireGroup::WallMicrosNow();
    nlohmann::json devices = nlohmann::json::array();
    double cpu_sum = 0, cpu_max = 0;
    long rss_sum = 0, rss_max = 0;
    for (size_t k = 0; k < group_.size(); ++k) {
      const double cpu_percent = static_cast<double>(CpuMicros(group_.pid(k)) - cpu_before[k]) *
                                 100.0 / static_cast<double>(to - from);
      const long rss_kb = lab::ResidentKb(group_.pid(k));
      devices.push_back(
          {{"device", group_.host_number(k)}, {"cpu_percent", cpu_percent}, {"vmrss_kb", rss_kb}});
      cpu_sum += cpu_percent;
      cpu_max = std::max(cpu_max, cpu_percent);
      rss_sum += rss_kb;
      rss_max = std::max(rss_max, rss_kb);
    }

    const std::vector<lab::PageRun> runs = group_.Runs();
    const auto packets = group_.ObservedPackets();
    const int32_t schedule_ms = group_.options().schedule_ms;
    const auto spread = [&](Dating dating) {
      return lab::MillisecondsSpreadOf(
          lab::SpreadSeries(runs, dating, from, to, kSpreadStepUs, schedule_ms, packets));
    };
    const lab::Spread by_module = spread(dating_);
    const lab::Spread by_kernel =
        dating_ == Dating::kModuleClock ? spread(Dating::kKernelArrival) : lab::Spread{};
    const lab::Spread by_line = spread(Dating::kLineArrival);
    const lab::Spread latency =
        lab::MillisecondsSpreadOf(lab::ArrivalToLineLatencies(runs, packets, from, to));
    const lab::PageJump jitter =
        lab::LargestPageJump(runs, dating_, from, to, schedule_ms, std::nullopt);

    *table += Row(dating_ == Dating::kModuleClock ? "spread, pages dating by PLAYTIME_CLOCK"
                                                  : "spread, pages dating by PLAYTIME_CLOCK (none)",
                  dating_ == Dating::kModuleClock ? by_module : lab::Spread{});
    *table += Row("spread, dated by kernel arrival (floor)", by_kernel);
    *table += Row("spread, dated by the line's arrival", by_line);
    *table += Row("kernel arrival -> page line", latency);
    char text[240];
    std::snprintf(text, sizeof text,
                  "  %-46s %+.3f ms (page .%d)\n"
                  "  %-46s mean %.2f %%, max %.2f %% of a core\n"
                  "  %-46s mean %ld kB, max %ld kB\n",
                  "largest page move, no event", Ms(jitter.moved_us), jitter.host_number,
                  "idle CPU per device", cpu_sum / static_cast<double>(group_.size()), cpu_max,
                  "VmRSS per device", rss_sum / static_cast<long>(group_.size()), rss_max);
    *table += text;

    nlohmann::json json = {{"seconds", static_cast<double>(to - from) / 1e6},
                           {"spread_by_line_arrival", ToJson(by_line)},
                           {"arrival_to_line_latency", ToJson(latency)},
                           {"largest_page_move_ms", Ms(jitter.moved_us)},
                           {"devices", devices}};
    if (dating_ == Dating::kModuleClock) {
      json["spread_by_playtime_clock"] = ToJson(by_module);
      json["spread_by_kernel_arrival"] = ToJson(by_kernel);
    }
    return json;
  }

  // Index of the devices with the highest and the lowest address.
  size_t Highest() const { return Extreme(true); }
  size_t Lowest() const { return Extreme(false); }

 private:
  size_t Extreme(bool highest) const {
    size_t best = 0;
    for (size_t k = 1; k < group_.size(); ++k) {
      const bool higher = group_.host_number(k) > group_.host_number(best);
      if (higher == highest) best = k;
    }
    return best;
  }

  PacewireGroup& group_;
  const Dating dating_;
};

// Whether the program offers --play-time-clock (a build from before it does not).
bool OffersPlayTimeClock(const std::string& program) {
  const lab::CommandResult help = lab::RunCommand({program, "--help"}, milliseconds(5000));
  return help.output.find("--play-time-clock") != std::string::npos;
}

// Device k's clock offset from the machine's: whole hours, spread over ±8 h,
// one device on the machine's time.
seconds HoursApart(size_t k) {
  return kHour * (static_cast<int64_t>((k * 5) % 17) - 8);
}

}  // namespace

int main(int argc, char** argv) {
  size_t devices = 8;
  double steady_s = 60;
  std::string json_path;
  std::string label = "current";
  lab::PacewireGroupOptions options;
  options.pacewire_host = PACEWIRE_HOST_PATH;
  options.tag = "lb";
  options.subnet = "10.79.0";
  bool clock_scenarios = true;
  int32_t pages = 3;

  CLI::App app(
      "Runs a sync group of pacewire-host devices in network namespaces and prints how far apart "
      "their pages are, how late positions reach them, failover, page jumps on restarts and clock "
      "steps, and each device's idle CPU and memory. Needs root.",
      "pw-lan-bench");
  app.add_option("--devices", devices, "devices in the group")
      ->capture_default_str()
      ->check(CLI::Range(2, 40));
  app.add_option("--seconds", steady_s, "seconds the steady group is measured")
      ->capture_default_str()
      ->check(CLI::Range(5.0, 3600.0));
  app.add_option("--page-ms", options.page_ms, "length of each page")
      ->capture_default_str()
      ->check(CLI::Range(1000, 600000));
  app.add_option("--pages", pages, "pages in the schedule, all of the same length")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  app.add_option("--json", json_path, "write the figures to this file as JSON");
  app.add_option("--label", label, "name of the build measured, in the JSON")
      ->capture_default_str();
  app.add_option("--pacewire-host", options.pacewire_host, "path of pacewire-host")
      ->capture_default_str()
      ->check(CLI::ExistingFile);
  app.add_flag("!--no-clock-scenarios", clock_scenarios,
               "skip the devices with clocks hours apart and the clock steps");
  CLI11_PARSE(app, argc, argv);
  options.schedule_ms = pages * options.page_ms;
  options.host_numbers.clear();
  for (size_t k = 0; k < devices; ++k) options.host_numbers.push_back(static_cast<int>(11 + k));
  options.play_time_clock = OffersPlayTimeClock(options.pacewire_host);
  const Dating dating = options.play_time_clock ? Dating::kModuleClock : Dating::kLineArrival;
  if (!options.play_time_clock) {
    std::fprintf(stderr,
                 "pw-lan-bench: %s has no --play-time-clock: pages date positions as they "
                 "arrive\n",
                 options.pacewire_host.c_str());
  }

  lab::LabProblem problem;
  std::unique_ptr<PacewireGroup> group = PacewireGroup::Create(options, &problem);
  if (!group) {
    std::fprintf(stderr, "pw-lan-bench: %s: %s\n",
                 problem.kind == lab::LabProblem::kCannotMakeNamespaces ? "skipped" : "failed",
                 problem.reason.c_str());
    return problem.kind == lab::LabProblem::kCannotMakeNamespaces ? 77 : 1;
  }
  Bench bench(*group, dating);

  char heading[240];
  std::snprintf(heading, sizeof heading,
                "pw-lan-bench (%s): %zu devices, page %d s, schedule %d s, one sync group; "
                "positions dated by %s\n",
                label.c_str(), devices, options.page_ms / 1000, options.schedule_ms / 1000,
                dating == Dating::kModuleClock ? "PLAYTIME_CLOCK" : "their arrival");
  std::string table = heading;
  nlohmann::json json = {
      {"label", label},
      {"devices", devices},
      {"page_ms", options.page_ms},
      {"schedule_ms", options.schedule_ms},
      {"dated_by", dating == Dating::kModuleClock ? "PLAYTIME_CLOCK" : "line arrival"}};
  std::string error;
  if (!bench.StartAll({}, &error)) {
    std::fprintf(stderr, "pw-lan-bench: %s\n", error.c_str());
    return 1;
  }
  std::fputs(table.c_str(), stdout);
  table.clear();
  std::snprintf(heading, sizeof heading, "\nSteady group, %.0f s, sampled every %lld ms\n",
                steady_s, static_cast<long long>(kSpreadStepUs / 1000));
  table += heading;
  json["steady"] = bench.Steady(milliseconds(static_cast<int64_t>(steady_s * 1000)), &table);
  std::fputs(table.c_str(), stdout);
  table.clear();

  std::vector<Event> events;
  const auto parent = [&] {
    const std::vector<size_t> parents = group->Parents();
    return parents.empty() ? bench.Highest() : parents.front();
  };
  // A child with neither the highest nor the lowest address, when there is one.
  const auto child = [&] {
    const size_t p = parent();
    std::optional<size_t> any;
    for (size_t k = 0; k < devices; ++k) {
      if (k == p) continue;
      if (k != bench.Highest() && k != bench.Lowest()) return k;
      any = k;
    }
    return *any;
  };
  std::fputs(
      "\nEvents                               device   failover   largest jump of another page\n",
      stdout);
  const auto run = [&](Event event) {
    std::fputs(Row(event).c_str(), stdout);
    std::fflush(stdout);
    events.push_back(event);
  };
  run(bench.Restart("restart parent", parent(), std::nullopt));
  run(bench.Restart("restart child", child(), std::nullopt));
  run(bench.Restart("restart highest address", bench.Highest(), std::nullopt));
  run(bench.Restart("restart lowest address", bench.Lowest(), std::nullopt));

  nlohmann::json hours_apart;
  if (clock_scenarios) {
    bench.StopAll();
    std::vector<std::optional<seconds>> offsets;
    nlohmann::json offsets_json = nlohmann::json::array();
    std::string offsets_text;
    for (size_t k = 0; k < devices; ++k) {
      offsets.push_back(HoursApart(k));
      offsets_json.push_back(HoursApart(k).count() / 3600);
      offsets_text += (k ? ", " : "") + std::to_string(HoursApart(k).count() / 3600) + " h";
    }
    if (!bench.StartAll(offsets, &error)) {
      std::fprintf(stderr, "pw-lan-bench: clocks hours apart: %s\n", error.c_str());
      return 1;
    }
    // libfaketime moves what the module reads of the wall clock, not the
    // kernel's arrival stamps: a device whose clock it moved finds every
    // stamp implausibly old or new and adopts as its handler runs instead.
    table = "\nClocks hours apart (" + offsets_text +
            "; libfaketime, whose devices cannot use the kernel's arrival stamps)\n";
    hours_apart = bench.Steady(milliseconds(10000), &table);
    hours_apart["offsets_h"] = offsets_json;
    std::fputs(table.c_str(), stdout);
    std::fputs(
        "\nEvents                               device   failover   largest jump of another page\n",
        stdout);
    const size_t p = parent();
    run(bench.Restart("hours apart: restart parent", p, HoursApart(p)));
    const size_t k = child();
    run(bench.Restart("hours apart: restart child", k, HoursApart(k)));
    run(bench.Restart("hours apart: restart highest", bench.Highest(),
                      HoursApart(bench.Highest())));
    run(bench.Restart("hours apart: restart lowest", bench.Lowest(), HoursApart(bench.Lowest())));

    // The steps start from the machine's time on every device, so that only
    // the stepped device reads the kernel's stamps on another clock.
    bench.StopAll();
    if (!bench.StartAll(std::vector<std::optional<seconds>>(devices, seconds(0)), &error)) {
      std::fprintf(stderr, "pw-lan-bench: clock steps: %s\n", error.c_str());
      return 1;
    }
    const size_t q = parent();
    run(bench.StepClock("step parent +1 h", q, kHour));
    run(bench.StepClock("step parent -1 h", q, seconds(0)));
    const size_t c = child();
    run(bench.StepClock("step child +1 h", c, kHour));
    run(bench.StepClock("step child -1 h", c, seconds(0)));
  }
  bench.StopAll();

  // What the figures must show.
  const nlohmann::json& steady = json["steady"];
  double largest_jump_ms = 0;
  bool one_parent = true;
  for (const Event& event : events) {
    largest_jump_ms = std::max(largest_jump_ms, std::abs(Ms(event.jump.moved_us)));
    one_parent = one_parent && event.one_parent_after;
  }
  std::string verdict = "\nMust show\n";
  if (steady.contains("spread_by_playtime_clock")) {
    const double p99 = steady["spread_by_playtime_clock"]["p99_ms"];
    const double max = steady["spread_by_playtime_clock"]["max_ms"];
    verdict += std::string("  spread by PLAYTIME_CLOCK p99 <= 1 ms: ") +
               (p99 <= kSpreadP99LimitMs ? "yes" : "NO") +
               "; max <= 5 ms: " + (max <= kSpreadMaxLimitMs ? "yes" : "NO") + "\n";
  }
  verdict += std::string("  no page jump over 50 ms on a restart or a clock step: ") +
             (largest_jump_ms <= kJumpLimitMs ? "yes" : "NO") + " (largest " +
             std::to_string(largest_jump_ms) + " ms)\n";
  verdict += std::string("  one parent after every event: ") + (one_parent ? "yes" : "NO") + "\n";
  std::fputs(verdict.c_str(), stdout);

  nlohmann::json events_json = nlohmann::json::array();
  for (const Event& event : events) events_json.push_back(ToJson(event));
  json["events"] = events_json;
  if (!hours_apart.is_null()) json["hours_apart"] = hours_apart;
  json["largest_jump_ms"] = largest_jump_ms;
  if (!json_path.empty()) {
    std::ofstream out(json_path);
    out << json.dump(2) << "\n";
    if (!out) {
      std::fprintf(stderr, "pw-lan-bench: cannot write %s\n", json_path.c_str());
      return 1;
    }
  }
  return 0;
}
