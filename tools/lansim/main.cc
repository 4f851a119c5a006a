// lansim: Pacewire devices with reference pages on a simulated LAN; see --help.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/lan.h"
#include "tools/common/tool_exit.h"
#include "tools/lansim/command_line.h"
#include "tools/lansim/progress.h"
#include "tools/lansim/report.h"
#include "tools/lansim/report_json.h"
#include "tools/lansim/report_text.h"
#include "tools/lansim/simulation.h"
#include "tools/lansim/spread_plot.h"

namespace {

// Opens `path` for writing, or says why it cannot and gives null.
std::FILE* OpenOutput(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    tool_kit::PrintError(lansim::kProgram, "cannot write " + path + ": " + std::strerror(errno));
  }
  return file;
}

// Closes `file` and reports a failed close as a write error on `path`; fclose flushes buffered
// output, so a full disk may only show up here.
bool Close(std::FILE* file, const std::string& path) {
  if (std::fclose(file) == 0) return true;
  tool_kit::PrintError(lansim::kProgram, "cannot write " + path);
  return false;
}

// Prints the seed line, opens any output files, runs the simulation, then writes the report to
// stdout and the plot to its file; returns 1 if an output could not be opened or closed.
int Run(const lansim::ProgramOptions& program) {
  const lansim::ScenarioOptions& scenario = program.scenario;
  std::fprintf(stderr, "lansim: seed %s (replay with --seed %s), %zu device%s, %s virtual\n",
               sim::FormatSeed(scenario.seed).c_str(), sim::FormatSeed(scenario.seed).c_str(),
               scenario.device_count(), scenario.device_count() == 1 ? "" : "s",
               lansim::FormatSeconds(scenario.duration_us).c_str());

  // Both files are opened before the run, so a bad path costs no run.
  std::FILE* trace = nullptr;
  std::FILE* plot_file = nullptr;
  if (!program.trace_file.empty() && !(trace = OpenOutput(program.trace_file))) return 1;
  // When the plot file cannot be opened, the trace file that is already open is closed before
  // giving up.
  if (!program.plot_file.empty() && !(plot_file = OpenOutput(program.plot_file))) {
    if (trace) std::fclose(trace);
    return 1;
  }
  lansim::SimulationSettings settings;
  if (trace) {
    // Each event is written as it happens, one line per event, straight into the open file.
    settings.trace_sink = [trace](const sim::TraceEvent& event) {
      const std::string line = sim::ToString(event) + "\n";
      std::fwrite(line.data(), 1, line.size(), trace);
    };
  }

  std::string output;
  std::string plot;
  {
    // The report and the plot are built as strings inside this scope, so the simulation is gone
    // before anything is written.
    lansim::Simulation simulation(scenario, std::move(settings));
    // The second argument tells the progress line whether stderr is a terminal.
    lansim::ProgressLine progress(stderr, isatty(fileno(stderr)) != 0);
    simulation.Run([&](int64_t now_us, int64_t end_us) {
      // --quiet only skips the updates; Finish still runs below.
      if (!program.quiet) progress.Update(now_us, end_us);
    });
    progress.Finish();
    const lansim::RunReport report = lansim::MakeReport(simulation);
    output = program.json ? lansim::ReportToJson(report).dump(2) + "\n"
                          : lansim::FormatTextReport(report);
    if (!program.plot_file.empty()) plot = lansim::DrawSpreadPlot(report);
  }
  // The trace is closed before the report is written; a failed close still lets stdout and the
  // plot be written, but the exit code becomes 1.
  bool written = !trace || Close(trace, program.trace_file);
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  if (plot_file) {
    std::fwrite(plot.data(), 1, plot.size(), plot_file);
    // The plot is announced only when its file closed without error.
    if (Close(plot_file, program.plot_file)) {
      std::fprintf(stderr, "lansim: plot written to %s\n", program.plot_file.c_str());
    } else {
      written = false;
    }
  }
  if (!written) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is left out, as ParseCommandLine expects; the default seed comes from the environment,
  // falling back to kDefaultSeed.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return tool_kit::RunTool(
      lansim::kProgram,
      lansim::ParseCommandLine(arguments, sim::SeedFromEnvironment(lansim::kDefaultSeed)), Run);
}
