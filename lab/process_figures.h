// What /proc and the kernel tell about a running process and its network
// namespace: CPU time, resident memory, threads, the UDP counters. For the
// harnesses that watch module programs under load and at rest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>

namespace lab {

// CPU time the process has used so far, every thread (ended ones included), in
// nanoseconds; nothing once it is gone.
std::optional<int64_t> ProcessCpuNanos(pid_t pid);

// Resident memory of a process in kB; 0 once it is gone.
long ResidentKb(pid_t pid);

// Threads of a process now; 0 once it is gone.
int ThreadCount(pid_t pid);

// How often the threads of a process have been switched out so far, summed
// over the threads alive now: `waits` when a thread went to sleep (each is
// followed by a wake-up), `preempted` when the scheduler took the CPU from it.
struct ContextSwitches {
  uint64_t waits = 0;
  uint64_t preempted = 0;
};
ContextSwitches ContextSwitchesOf(pid_t pid);

struct UdpCounters {
  uint64_t in_datagrams = 0;
  uint64_t receive_buffer_errors = 0;
};

// How long each thread of the process has waited on a run queue so far, for
// a processor that was busy with something else (the kernel's
// /proc/PID/task/TID/schedstat), in nanoseconds, by thread ID; empty once the
// process is gone or where the kernel keeps no such figures.
std::map<pid_t, int64_t> ThreadRunQueueWaitNanos(pid_t pid);

// The UDP counters of the network namespace that `pid` lives in.
UdpCounters UdpCountersOf(pid_t pid);

}  // namespace lab
