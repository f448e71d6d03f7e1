// The noon-to-noon day: the 24-hour window from 12:00 to 12:00 on a fixed clock offset (no
// daylight-saving rules), the hour index of a moment in it, and the local time texts shown on
// that clock. Used by the missing-signals view, the saved reports and the scheduler's archive.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quellor::analytics {

// Clock offsets are clamped to this range (minutes east of UTC).
inline constexpr int kMinClockOffsetMin = -720;
inline constexpr int kMaxClockOffsetMin = 840;

// A calendar date of the proleptic Gregorian calendar.
struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Reads the first 10 characters of `text` (trimmed) as year-month-day: a four-digit year, a
// month and a day of one or two digits each, separated by '-'. nullopt when they are not that
// form or not a real date, and for dates whose window would end after 9999-12-31 (the last
// date that has a following date). Pure.
std::optional<CivilDate> parse_window_date(std::string_view text);

// "%Y-%m-%d" of a date (year zero-padded to four digits).
std::string format_civil_date(const CivilDate& d);

// "UTC" for 0, else "UTC+HH:MM" / "UTC-HH:MM" of the absolute offset (330 -> "UTC+05:30").
std::string clock_offset_label(int offset_min);

// "12:00", "13:00", ..., "23:00", "00:00", ..., "11:00": entry h labels hour h of a window.
const std::array<std::string, 24>& window_hour_labels();

// One resolved window.
struct GoneWindow {
  std::string window_date;   // local date on which the window starts
  std::string next_date;     // local date on which it ends
  double start_epoch = 0.0;  // inclusive
  double end_epoch = 0.0;    // exclusive: start + 24 h
  std::string start_iso;     // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string end_iso;
  std::string start_local;  // "<window_date> 12:00"
  std::string end_local;    // "<next_date> 12:00"
  int tz_offset_min = 0;
  std::string tz_label;

  // floor((t - start) / 3600) clamped to 0..23 (a non-finite t gives 0).
  int hour_index(double t) const;
  // Whether t lies in [start, end).
  bool contains(double t) const { return t >= start_epoch && t < end_epoch; }
  // t on the window's clock as "%Y-%m-%d %H:%M:%S" / "%H:%M:%S" (seconds floored); "" for a
  // zero, negative or non-finite moment.
  std::string local_24h(double t) const;
  std::string local_hm(double t) const;
  // The window record: window_date, next_date, start_epoch, end_epoch, start_iso, end_iso,
  // start_local, end_local, tz_offset_min, tz_label, hour_labels (in this order).
  Json to_json() const;
};

// The window of `window_date` on the clock UTC + `tz_offset_min` (clamped to -720..840). A date
// that parse_window_date() rejects, and an empty or blank text, mean no date: the window that
// contains `now_ep` on that clock (today's noon when the clock's hour is 12 or later, else
// yesterday's). Pure.
GoneWindow resolve_noon_to_noon_window(std::string_view window_date, std::int64_t tz_offset_min,
                                       double now_ep);

// The window date of the most recently completed UTC window at `now_ep` (the day before the
// current UTC window's date): what the scheduler archives. Pure.
std::string last_completed_window_date(double now_ep);

}  // namespace quellor::analytics
