// The checks of a lab run that the simulated campaign has no counterpart for,
// each on plain records so that it can be tried on hand-made ones: what the
// wire showed of the parents, the Cuebell events that reached a page, the
// memory of each process, and what the processes wrote to stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/chaos/invariants.h"

namespace lab_chaos {

// A sync packet as the observer saw it on the wire.
struct WireSync {
  int64_t time_us = 0;  // when the observer read it, since the run started
  int32_t sync_id = 0;
  int32_t sender = 0;  // the last number of the sender's address, as the packet says
};

// The sync packet in `bytes`, when it is one.
std::optional<WireSync> ReadWireSync(const std::string& bytes, int64_t time_us);

// From `from_us` to `to_us` the group's sync packets came from exactly one of
// its devices, which is the parent its pages named at the end (a number of
// `members`); nothing was sent by a device outside the group under its ID.
void CheckWireParents(const std::vector<WireSync>& packets, int32_t sync_id,
                      const std::vector<int32_t>& members, std::optional<int32_t> page_parent,
                      int64_t from_us, int64_t to_us, std::vector<chaos::Violation>& violations);

// Each of `sent` arrived exactly once among `received` (the event texts a
// page was given); texts that were never sent are ignored (hostile floods).
void CheckEventsOnce(const std::vector<std::string>& sent, const std::vector<std::string>& received,
                     const std::string& page, std::vector<chaos::Violation>& violations);

// Resident memory samples of one process (kB, in time order): flat when the
// highest of the second half is no more than `allowance_kb` above the highest
// of the first half.
void CheckMemoryFlat(const std::string& process, const std::vector<long>& samples_kb,
                     long allowance_kb, std::vector<chaos::Violation>& violations);

// Whether a run's violations say nothing either way about the modules: all of
// them timing bounds (spread, freshness, page jump), broken while the machine
// held the harness itself up for `stall_us`, longer than the delay allowance,
// and by no more than that (`timing_excess_us`: how far the worst timing
// figure went past its limit).
bool MachineStallExplains(const std::vector<chaos::Violation>& violations, int64_t stall_us,
                          int64_t timing_excess_us, int64_t delay_allowance_us);

// The first line of a sanitizer's report in `error_output`, if there is one.
std::optional<std::string> SanitizerReport(const std::string& error_output);

}  // namespace lab_chaos
