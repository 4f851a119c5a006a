#include "lab/process_figures.h"

#include <dirent.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace lab {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The number after `field` in /proc/PID/status; 0 when there is none.
long StatusField(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (StartsWith(line, field)) return std::atol(line.c_str() + field.size());
  }
  return 0;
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
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return waits;
  while (const dirent* entry = readdir(folder)) {
    const pid_t tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    // "time on a processor, time waiting on a run queue, timeslices run"
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    int64_t ran_ns = 0, waited_ns = 0;
    if (schedstat >> ran_ns >> waited_ns) waits[tid] = waited_ns;
  }
  closedir(folder);
  return waits;
}

UdpCounters UdpCountersOf(pid_t pid) {
  std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (!StartsWith(line, "Udp:")) continue;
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
