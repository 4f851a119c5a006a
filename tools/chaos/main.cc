// pacewire-chaos: random fault scenarios on the simulated LAN, one per seed,
// each checked against bounds derived from the protocol; see --help.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim/trace.h"
#include "tools/chaos/campaign.h"
#include "tools/chaos/command_line.h"
#include "tools/chaos/plan.h"
#include "tools/chaos/run.h"
#include "tools/chaos/soak.h"
#include "tools/common/tool_exit.h"

namespace {

// Writes the text byte for byte rather than through a format string, then flushes at once so the
// text appears before the next progress or report line.
void Print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// A progress line on stderr: redrawn in place on a terminal, else printed at
// every tenth of the campaign.
class Progress {
 public:
  // Turned off for a single seed. This also keeps total_ non-zero for the division in Update,
  // which returns first when disabled.
  Progress(bool enabled, uint64_t total)
      : enabled_(enabled && total > 1), terminal_(isatty(STDERR_FILENO) != 0), total_(total) {}

  void Update(uint64_t done, uint64_t failed) {
    if (!enabled_) return;
    // With 120 seeds, done 37 gives tenth 3. Off a terminal, a line prints only when the tenth
    // changes from the last one printed, and last_tenth_ starts at 0. So at most ten lines appear,
    // the last at done == total.
    const uint64_t tenth = done * 10 / total_;
    if (!terminal_ && tenth == last_tenth_) return;
    last_tenth_ = tenth;
    std::fprintf(stderr, "%spacewire-chaos: %llu/%llu seeds, %llu failed%s", terminal_ ? "\r" : "",
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 static_cast<unsigned long long>(failed), terminal_ ? "" : "\n");
    // Redrawn lines end without a newline, so one is added after the last seed to start later
    // output on a fresh line.
    if (terminal_ && done == total_) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  bool enabled_;
  bool terminal_;
  uint64_t total_;
  uint64_t last_tenth_ = 0;
};

// Runs the seeds first_seed onward through the churn runner. In JSON mode, every seed's JSON is
// held and printed with the summary in one document at the end; otherwise a seed's text prints
// only when it failed, plans were asked for, or it is the only seed. Returns 1 when any seed
// failed.
int RunChurn(const chaos::CampaignOptions& options) {
  chaos::ChurnSummary summary;
  nlohmann::json seeds = nlohmann::json::array();
  Progress progress(options.progress, options.seeds);
  for (uint64_t i = 0; i < options.seeds; ++i) {
    const chaos::ChurnReport report = chaos::RunChurn(options.first_seed + i);
    summary.Add(report);
    if (options.json) {
      seeds.push_back(chaos::ChurnJson(report, options));
    } else if (!report.ok() || options.show_plans || options.seeds == 1) {
      Print(stdout, chaos::ChurnReportText(report, options));
    }
    progress.Update(i + 1, summary.failed_seeds.size());
  }
  if (options.json) {
    const nlohmann::json document = {{"summary", chaos::ChurnSummaryJson(summary, options)},
                                     {"seeds", seeds}};
    Print(stdout, document.dump(2) + "\n");
  } else {
    Print(stdout, chaos::ChurnSummaryText(summary, options));
  }
  return summary.failed_seeds.empty() ? 0 : 1;
}

// A soak is one long run from first_seed. Each finished hour is reported on stderr as it arrives
// when progress is on, and wall-clock time is measured around the whole run. A failing text report
// ends with a command that replays that seed.
int RunSoak(const chaos::CampaignOptions& options) {
  chaos::SoakSettings settings;
  settings.seed = options.first_seed;
  settings.hours = options.soak_hours;
  const auto started = std::chrono::steady_clock::now();
  const chaos::SoakReport report =
      chaos::RunSoak(settings, [&](const chaos::SoakHour& hour, const chaos::SoakReport& so_far) {
        if (options.progress) Print(stderr, chaos::SoakHourText(hour, so_far));
      });
  const double wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (options.json) {
    nlohmann::json document = chaos::SoakJson(report);
    document["wall_seconds"] = wall_seconds;
    Print(stdout, document.dump(2) + "\n");
  } else {
    Print(stdout, chaos::SoakSummaryText(report, wall_seconds));
    if (!report.ok())
      Print(stdout, "  replay: " + chaos::ReplayCommand(settings.seed, options) + "\n");
  }
  return report.ok() ? 0 : 1;
}

// Churn takes precedence over soak, and both skip tracing. The trace file is opened before any
// seed runs, so every seed's events go to one file. The sink holds only the raw pointer, so the
// file must stay open until after the loop.
int Run(const chaos::CampaignOptions& options) {
  if (options.churn) return RunChurn(options);
  if (options.soak_hours > 0) return RunSoak(options);
  chaos::RunSettings run_settings = options.run;
  std::FILE* trace = nullptr;
  if (!options.trace_file.empty()) {
    trace = std::fopen(options.trace_file.c_str(), "w");
    if (!trace) {
      return tool_kit::Fail(chaos::kProgram, "cannot write " + options.trace_file);
    }
    run_settings.trace_sink = [trace](const sim::TraceEvent& event) {
      const std::string line = sim::ToString(event) + "\n";
      std::fwrite(line.data(), 1, line.size(), trace);
    };
  }
  chaos::CampaignSummary summary;
  nlohmann::json seeds = nlohmann::json::array();
  Progress progress(options.progress, options.seeds);
  const bool single = options.seeds == 1;
  for (uint64_t i = 0; i < options.seeds; ++i) {
    const uint64_t seed = options.first_seed + i;
    const chaos::RunReport report =
        chaos::RunPlan(chaos::MakePlan(seed, options.plan), run_settings);
    summary.Add(report);
    if (options.json) {
      seeds.push_back(chaos::SeedJson(report, options));
    } else if (!report.ok() || options.show_plans || single) {
      Print(stdout, chaos::SeedReportText(report, options, options.show_plans || single));
    }
    progress.Update(i + 1, summary.failed_seeds.size());
  }
  // Data buffered by the sink is written out at fclose, so a failure there also fails the tool,
  // before any summary is printed.
  if (trace && std::fclose(trace) != 0) {
    return tool_kit::Fail(chaos::kProgram, "cannot write " + options.trace_file);
  }
  if (options.json) {
    const nlohmann::json document = {{"summary", chaos::SummaryJson(summary, options)},
                                     {"seeds", seeds}};
    Print(stdout, document.dump(2) + "\n");
  } else {
    Print(stdout, chaos::SummaryText(summary, options));
  }
  return summary.failed_seeds.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Drops argv[0] and passes the parse result and Run to RunTool.
  return tool_kit::RunTool(chaos::kProgram, chaos::ParseCommandLine(arguments), Run);
}
