// The "PLAYTIME_CLOCK" entry of a play-time message: the wall-clock time at
// which the told position held, so that a page can show
// position + (now - that time) however late the message reached it.
//
// Off unless the embed asks for it with the attribute playtime-clock="on"
// (pacewire-host --play-time-clock): a page that knows nothing of it gets the
// two entries it always got.
//
// The value is Unix time in milliseconds as decimal text with a microsecond
// fraction, "1767225600123.456": a page reads it with parseFloat and compares
// it with Date.now().
#pragma once

#include <cstdint>
#include <string>

namespace pacewire {

constexpr char kPlayTimeClockKey[] = "PLAYTIME_CLOCK";
constexpr char kPlayTimeClockAttribute[] = "playtime-clock";
constexpr char kPlayTimeClockOn[] = "on";

// True when the embed's attributes switch the entry on.
bool PlayTimeClockRequested(uint32_t argc, const char* argn[], const char* argv[]);

// `wallMicros` (Unix time in µs) as the entry's text.
std::string PlayTimeClockText(int64_t wallMicros);

}  // namespace pacewire
