// The texts of lansim's own options, one parser each; the values other tools
// read too (times, seeds, counts) are in tools/common/value_parsers.h. Every
// parser throws tool_kit::UsageError with a message that names what is wrong.
//
// Devices: the number 1..N or the address ("3" or "10.0.0.3"); in a partition
// side also a range ("1-3").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lansim/scenario_options.h"

namespace lansim {

// "0.05" or "5%", from 0 to 1.
double ParseProbability(std::string_view text);
// A number from 0 to `most` ("12.5"); `what` names it in the error.
double ParseNumber(std::string_view text, std::string_view what, double most);
// Milliseconds as a number of zero or more ("0.2"), in microseconds.
int64_t ParseMillisecondsToMicros(std::string_view text);
// "10000,15000,5000": whole positive milliseconds whose sum fits in 32 bits.
std::vector<int64_t> ParseSchedule(std::string_view text);
// "SID:COUNT", sync ID 0 or more, count 1 or more.
GroupOptions ParseGroup(std::string_view text);

// The device index (from 0) that `text` names among the devices at `addresses`.
size_t ParseDevice(std::string_view text, const std::vector<std::string>& addresses);
// "START-END:A,B|C,D"; without "|..." the second side is every other device
// (side_b stays empty).
scenario::PartitionFault ParsePartition(std::string_view text,
                                        const std::vector<std::string>& addresses);
// "DEVICE@TIME" or "DEVICE@TIME+DOWN".
scenario::RestartFault ParseRestart(std::string_view text,
                                    const std::vector<std::string>& addresses);
// "DEVICE@TIME:DELTA", DELTA signed ("2@15s:+500ms").
scenario::ClockStepFault ParseClockStep(std::string_view text,
                                        const std::vector<std::string>& addresses);

}  // namespace lansim
