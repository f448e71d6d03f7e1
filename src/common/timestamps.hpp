// Reading times that clients send: epoch seconds, epoch milliseconds and ISO-8601 texts, and
// the correction of a node's clock against ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quellor {

// Numbers above this read as epoch times (below it they are not times at all).
inline constexpr double EPOCH_MIN_READ = 100000.0;
// Numbers above this are epoch milliseconds rather than seconds.
inline constexpr double EPOCH_MS_THRESHOLD = 1e11;
// 2020-01-01T00:00:00Z: a synchronized time before this is not believed.
inline constexpr double SYNC_EPOCH_FLOOR = 1577836800.0;
// How far a synchronized time may lie in our future.
inline constexpr double SYNC_FUTURE_SLACK_SEC = 60.0;
// Largest clock offset of a node we accept, in seconds either way.
inline constexpr double MAX_CLOCK_OFFSET_SEC = 86400.0;

// A moment as stored and reported: the UTC time text and epoch seconds with their fraction.
struct Timestamp {
  std::string iso;
  double epoch = 0.0;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Epoch seconds of a number sent as a time: above 1e11 it is milliseconds (divided by 1000),
// above 100000 seconds; anything else (including non-finite values) is no time. The result may
// lie beyond the years a time text can hold (see is_writable_epoch).
std::optional<double> epoch_from_number(double value);

// True for moments from 0001-01-01 up to the end of 9999, which have a time text.
bool is_writable_epoch(double epoch);

// Epoch seconds of an ISO-8601 date-time: "YYYY-MM-DD", optionally followed by "T" or a space
// and "HH:MM" or "HH:MM:SS" with an optional fraction (kept to microseconds), optionally
// followed by "Z" or "+HH:MM" / "-HH:MM" (only after a time). No zone means UTC. Fields are
// range-checked (dates exist, hours < 24, minutes and seconds < 60). nullopt when `text` does
// not match exactly (no surrounding white space).
std::optional<double> parse_iso_datetime(std::string_view text);

// What a time value sent by a client says, without building any text.
struct TimeReading {
  enum class Kind {
    kFallback,  // null, "", white space only, an unusable number, an object or an array
    kEpoch,     // `epoch` holds epoch seconds
    kText,      // an unreadable text; `text` is it trimmed (a view into the value)
  };
  Kind kind = Kind::kFallback;
  double epoch = 0.0;
  std::string_view text;
};

// Classifies `value` by the rules of parse_timestamp. The returned view lives as long as
// `value`.
TimeReading read_time_value(const Json& value);

// Reads a time sent by a client. Null or "" -> the fallback pair. A number (true/false as 1/0)
// or a text that reads as a number above 100000 -> that epoch (milliseconds above 1e11) with its
// time text; other numbers -> the fallback pair. A text in the ISO form of parse_iso_datetime
// -> its epoch and time text. Any other text -> the text trimmed with `fallback_ep`. Objects and
// arrays give the fallback pair. Never throws.
Timestamp parse_timestamp(const Json& value, std::string_view fallback_iso, double fallback_ep);

// Puts a node's time on our clock: e + offset, unless that lies before 2020-01-01 or more than
// 60 s after `now`, in which case `now`.
double synchronize_epoch(double epoch, double offset_sec, double now);

// The clock offset a node claims, made safe: nullopt, non-finite or beyond ±86400 s -> 0.0.
double sane_clock_offset(std::optional<double> offset_sec);

}  // namespace quellor
