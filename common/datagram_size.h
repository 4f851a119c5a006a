// The largest datagram either module takes in. The receiver hands each one
// over at the start of a buffer this long, followed by one byte that is always
// zero; a longer datagram is cut to it. Pacewire's logic reads its records
// from that buffer, so every record it reads must fit.
#pragma once

#include <cstdint>

inline constexpr int32_t kMaxDatagramBytes = 1024;
