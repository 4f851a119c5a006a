// What a process holds in memory, read from /proc, for harnesses that watch
// their programs' memory stay flat.
#pragma once

#include <sys/types.h>

namespace lab {

// Resident memory of a process in kB (VmRSS); 0 once it is gone.
long ResidentKb(pid_t pid);

}  // namespace lab
