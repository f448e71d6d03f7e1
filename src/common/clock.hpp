// Time texts and the console: "[HH:MM:SS]" local prefixes and UTC "YYYY-MM-DDTHH:MM:SSZ" texts.
#pragma once

#include <string>
#include <string_view>

namespace quellor {

// Wall-clock seconds since the epoch.
double now_epoch();
// UTC text "YYYY-MM-DDTHH:MM:SSZ" of the current moment / of `epoch` (whole seconds, floored).
std::string utc_now_iso();
std::string epoch_to_iso(double epoch);
// Local time of day as "[HH:MM:SS]".
std::string local_clock_prefix();

// Prints "[HH:MM:SS] text" to standard output as one line. Thread-safe: lines never interleave.
void console_line(std::string_view text);
// Prints `text` unchanged (no prefix) as one line to standard output / to the error stream.
void console_raw(std::string_view text);
void console_error(std::string_view text);

}  // namespace quellor
