// What a running process costs the machine, read from /proc: its resident
// memory and the processor time it has used so far.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace lab {

// Resident memory (VmRSS) in kB; 0 once the process is gone.
long ResidentKb(pid_t pid);

// User and system time the process has used, in microseconds; 0 once it is
// gone. The kernel counts it in clock ticks (10 ms on most machines), so
// differences over a few seconds are coarse.
int64_t CpuMicros(pid_t pid);

}  // namespace lab
