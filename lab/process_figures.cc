/*
 * Reads a process's figures from /proc text files and from the kernel's per-process CPU clock.
 * Each status figure is found by scanning a status file for the line that starts with the field's
 * label and parsing the number after it; a missing file or field gives zero. Per-thread figures
 * walk /proc/PID/task, so only the threads alive during the walk count. The UDP figures come from
 * the pair of Udp lines, names then values, in the namespace's snmp table.
 */
#include "lab/process_figures.h"

#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace lab {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The number after `field` in a /proc status file; 0 when there is none.
long StatusField(const std::string& path, std::string_view field) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the spaces after the label and stops at the unit, so "VmRSS:   1234 kB" gives
    // 1234.
    if (StartsWith(line, field)) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

long StatusField(pid_t pid, std::string_view field) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", field);
}

}  // namespace

std::optional<int64_t> ProcessCpuNanos(pid_t pid) {
  // The kernel's own run time of the process, to the nanosecond, where
  // /proc/PID/stat rounds to scheduler ticks.
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec used;
  if (clock_gettime(clock, &used) != 0) return std::nullopt;
  return static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

long ResidentKb(pid_t pid) {
  return StatusField(pid, "VmRSS:");
}

int ThreadCount(pid_t pid) {
  return static_cast<int>(StatusField(pid, "Threads:"));
}

std::map<pid_t, int64_t> ThreadRunQueueWaitNanos(pid_t pid) {
  std::map<pid_t, int64_t> waits;
  std::error_code error;
  // A missing task directory sets `error` and yields no entries instead of throwing.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // "time on a processor, time waiting on a run queue, timeslices run"
    std::ifstream schedstat(task.path().string() + "/schedstat");
    int64_t ran_ns = 0, waited_ns = 0;
    if (schedstat >> ran_ns >> waited_ns) {
      // The task directory's name is the thread ID.
      waits[std::atoi(task.path().filename().c_str())] = waited_ns;
    }
  }
  return waits;
}

ContextSwitches ContextSwitchesOf(pid_t pid) {
  ContextSwitches switches;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string status = task.path().string() + "/status";
    // A thread that ends between the listing and the read adds zero.
    switches.waits += static_cast<uint64_t>(StatusField(status, "voluntary_ctxt_switches:"));
    switches.preempted += static_cast<uint64_t>(StatusField(status, "nonvoluntary_ctxt_switches:"));
  }
  return switches;
}

UdpCounters UdpCountersOf(pid_t pid) {
  std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (!StartsWith(line, "Udp:")) continue;
    // The first Udp: line holds the column names and the second their values; the words are paired
    // by position.
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  UdpCounters counters;
  std::istringstream name_words(names), value_words(values);
  std::string name, value;
  while (name_words >> name && value_words >> value) {
    if (name == "InDatagrams") counters.in_datagrams = std::stoull(value);
    if (name == "RcvbufErrors") counters.receive_buffer_errors = std::stoull(value);
  }
  return counters;
}

}  // namespace lab
