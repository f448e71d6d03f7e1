// The noon-to-noon window: date reading, the window record, hour indexes and local time texts.
#include "analytics/gone_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/text.hpp"

namespace quellor::analytics {
namespace {

// Turns a calendar date or a moment into a 24-hour window starting at local noon, and renders
// moments on that window's fixed clock. Dates become day counts from 1970-01-01, the window
// arithmetic runs on those counts, and they are turned back into dates for text.
// resolve_noon_to_noon_window fills a GoneWindow from a parsed date or, failing that, from the
// given moment; its hour and clock-text methods then read the stored start and offset.
// last_completed_window_date resolves the current window on UTC and steps one day back.
constexpr std::int64_t kDaySec = 86400;
constexpr std::int64_t kNoonSec = 12 * 3600;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(const CivilDate& c) {
  // Years are counted from March, so a leap day falls at the end of its year and shifts no later
  // month. 2024-03-01 gives era 5, yoe 24, doy 0, doe 8766 and the result 19783.
  const std::int64_t y = c.year - (c.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = c.month > 2 ? c.month - 3 : c.month + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp: 0 for March, 31 for April, 61 for
  // May.
  const std::int64_t doy = (153 * mp + 2) / 5 + c.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, using the same March-based years and 400-year eras of 146097 days.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 cannot run into the next year; the era's last
  // day, 146096, gives 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

// Rounds toward negative infinity, where C++ division truncates toward zero: -1 over 86400 gives
// day -1, which keeps the remaining seconds in 0..86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// `month` must be 1..12, since it indexes the table; parse_window_date tests the month first.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads 1..max_len decimal digits at s[pos], advancing pos; nullopt when none.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, std::size_t max_len) {
  int v = 0;
  std::size_t n = 0;
  while (pos < s.size() && n < max_len && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return v;
}

// Whole seconds of the clock at moment t: floor(t) + offset.
std::string local_text(double t, int offset_min, bool with_date) {
  if (!std::isfinite(t) || t <= 0.0) return "";
  // A positive t can still fall before 1970 on a western clock: t = 60 at offset -60 gives -3540,
  // day -1, shown as 1969-12-31 23:01:00.
  const std::int64_t secs = static_cast<std::int64_t>(std::floor(t)) + offset_min * 60LL;
  const std::int64_t days = floor_div(secs, kDaySec);
  const std::int64_t rem = secs - days * kDaySec;
  const int h = static_cast<int>(rem / 3600), m = static_cast<int>(rem / 60 % 60),
            s = static_cast<int>(rem % 60);
  if (!with_date) return fmt::format("{:02}:{:02}:{:02}", h, m, s);
  return fmt::format("{} {:02}:{:02}:{:02}", format_civil_date(civil_from_days(days)), h, m, s);
}

std::string utc_text(std::int64_t epoch) {
  const std::int64_t days = floor_div(epoch, kDaySec);
  const std::int64_t rem = epoch - days * kDaySec;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", format_civil_date(civil_from_days(days)), rem / 3600,
                     rem / 60 % 60, rem % 60);
}

}  // namespace

std::optional<CivilDate> parse_window_date(std::string_view text) {
  // The cut lets a full timestamp pass as its date, but only with two-digit fields: "2024-3-5
  // 08:00" leaves "2024-3-5 0", which the end check rejects.
  const std::string_view head = trim_view(text).substr(0, 10);
  std::size_t pos = 0;
  CivilDate d;
  std::size_t year_start = pos;
  auto year = read_digits(head, pos, 4);
  // read_digits also accepts fewer digits, so the count is checked; a fifth digit fails the '-'
  // test.
  if (!year || pos - year_start != 4 || pos >= head.size() || head[pos] != '-') return std::nullopt;
  ++pos;
  auto month = read_digits(head, pos, 2);
  if (!month || pos >= head.size() || head[pos] != '-') return std::nullopt;
  ++pos;
  auto day = read_digits(head, pos, 2);
  if (!day || pos != head.size()) return std::nullopt;
  d.year = *year;
  d.month = *month;
  d.day = *day;
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > days_in_month(d.year, d.month)) {
    return std::nullopt;
  }
  if (d.year == 9999 && d.month == 12 && d.day == 31) return std::nullopt;  // no next date
  return d;
}

std::string format_civil_date(const CivilDate& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string clock_offset_label(int offset_min) {
  if (offset_min == 0) return "UTC";
  // The sign is printed separately because dividing -330 directly would make both hours and
  // minutes negative.
  const int a = std::abs(offset_min);
  return fmt::format("UTC{}{:02}:{:02}", offset_min > 0 ? '+' : '-', a / 60, a % 60);
}

const std::array<std::string, 24>& window_hour_labels() {
  static const std::array<std::string, 24> labels = [] {
    std::array<std::string, 24> out;
    for (int h = 0; h < 24; ++h) out[h] = fmt::format("{:02}:00", (12 + h) % 24);
    return out;
  }();
  return labels;
}

int GoneWindow::hour_index(double t) const {
  if (!std::isfinite(t)) return 0;
  // Clamped while still a double, because converting an out-of-range double to int is undefined.
  // One second before the start gives -1, hence 0; the end itself gives 24, hence 23.
  const double h = std::floor((t - start_epoch) / 3600.0);
  return static_cast<int>(std::clamp(h, 0.0, 23.0));
}

std::string GoneWindow::local_24h(double t) const { return local_text(t, tz_offset_min, true); }

std::string GoneWindow::local_hm(double t) const { return local_text(t, tz_offset_min, false); }

Json GoneWindow::to_json() const {
  Json labels = Json::array();
  for (const std::string& l : window_hour_labels()) labels.push_back(l);
  return Json{{"window_date", window_date},      {"next_date", next_date},
              {"start_epoch", start_epoch},      {"end_epoch", end_epoch},
              {"start_iso", start_iso},          {"end_iso", end_iso},
              {"start_local", start_local},      {"end_local", end_local},
              {"tz_offset_min", tz_offset_min},  {"tz_label", tz_label},
              {"hour_labels", std::move(labels)}};
}

GoneWindow resolve_noon_to_noon_window(std::string_view window_date, std::int64_t tz_offset_min,
                                       double now_ep) {
  // Clamped at 64 bits before narrowing, so a huge offset cannot wrap into the valid range.
  const int offset = static_cast<int>(
      std::clamp<std::int64_t>(tz_offset_min, kMinClockOffsetMin, kMaxClockOffsetMin));
  std::int64_t start_day = 0;  // local day number of the start date
  if (auto d = parse_window_date(window_date)) {
    start_day = days_from_civil(*d);
  } else {
    const double now = std::isfinite(now_ep) ? now_ep : 0.0;
    const std::int64_t local = static_cast<std::int64_t>(std::floor(now)) + offset * 60LL;
    start_day = floor_div(local, kDaySec);
    // Before local noon the running window began the day before: 09:00 on 2024-03-01 is 32400 s,
    // under 43200, so the window date is 2024-02-29.
    if (local - start_day * kDaySec < kNoonSec) --start_day;
  }
  // Local noon converted to UTC: at offset 330, 43200 - 19800 = 23400, so the window starts at
  // 06:30 UTC.
  const std::int64_t start = start_day * kDaySec + kNoonSec - offset * 60LL;
  GoneWindow w;
  w.window_date = format_civil_date(civil_from_days(start_day));
  w.next_date = format_civil_date(civil_from_days(start_day + 1));
  w.start_epoch = static_cast<double>(start);
  w.end_epoch = static_cast<double>(start + kDaySec);
  w.start_iso = utc_text(start);
  w.end_iso = utc_text(start + kDaySec);
  w.start_local = w.window_date + " 12:00";
  w.end_local = w.next_date + " 12:00";
  w.tz_offset_min = offset;
  w.tz_label = clock_offset_label(offset);
  return w;
}

std::string last_completed_window_date(double now_ep) {
  // The empty text selects the window containing now_ep, which is still running, hence the step
  // back: at 09:00 UTC on 2024-03-01 the result is 2024-02-28.
  const GoneWindow current = resolve_noon_to_noon_window("", 0, now_ep);
  const auto d = parse_window_date(current.window_date);
  return d ? format_civil_date(civil_from_days(days_from_civil(*d) - 1)) : current.window_date;
}

}  // namespace quellor::analytics
