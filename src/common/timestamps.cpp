// Times from clients: epoch numbers, ISO-8601 texts and clock-offset synchronization.
#include "common/timestamps.hpp"

#include <cmath>
#include <cstdint>

#include "common/clock.hpp"
#include "common/lenient.hpp"
#include "common/text.hpp"

namespace quellor {

namespace {

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z: the moments a time text can hold.
constexpr double kFirstWritableEpoch = -62135596800.0;
constexpr double kEndWritableEpoch = 253402300800.0;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month arithmetic regular.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts in March: March 1 gives 0 and January 1 gives 306. The -3 wraps in
  // unsigned arithmetic and comes out as m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01 the first two terms add up to 584388
  // + 135080 = 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must already be known to be 1 to 12, since it indexes the table.
unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  // Moves only on a match, so callers can try alternatives one after another at the same position.
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, int& out) {
    if (s.size() - i < n) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // The cursor and `out` change only after all `n` digits have passed, so a failed read leaves
    // both as they were.
    i += n;
    out = v;
    return true;
  }
};

}  // namespace

// NaN fails the comparisons and is reported as not writable.
bool is_writable_epoch(double epoch) {
  return epoch >= kFirstWritableEpoch && epoch < kEndWritableEpoch;
}

std::optional<double> epoch_from_number(double value) {
  // Written as a negated > so that a value equal to the minimum is refused too.
  if (!std::isfinite(value) || !(value > EPOCH_MIN_READ)) return std::nullopt;
  // Numbers above the threshold are taken as milliseconds and scaled to seconds.
  return value > EPOCH_MS_THRESHOLD ? value / 1000.0 : value;
}

std::optional<double> parse_iso_datetime(std::string_view text) {
  Scanner sc{text};
  int year = 0, month = 0, day = 0;
  if (!sc.digits(4, year) || !sc.take('-') || !sc.digits(2, month) || !sc.take('-') ||
      !sc.digits(2, day)) {
    return std::nullopt;
  }
  // The month test must come before the days_in_month call, which relies on it.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  std::int64_t offset_sec = 0;
  // A date alone means midnight UTC, and a time without a zone is also read as UTC.
  if (!sc.done()) {
    if (!sc.take('T') && !sc.take(' ')) return std::nullopt;
    if (!sc.digits(2, hour) || !sc.take(':') || !sc.digits(2, minute)) return std::nullopt;
    if (sc.take(':')) {
      if (!sc.digits(2, second)) return std::nullopt;
      if (sc.take('.')) {
        std::size_t n = 0;
        std::int64_t scale = 100000;
        for (; sc.i < sc.s.size() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9'; ++sc.i, ++n) {
          // ".5" gives 5 * 100000 = 500000 microseconds. After six digits scale reaches 0, so
          // further digits are consumed without adding anything.
          if (scale > 0) micros += (sc.s[sc.i] - '0') * scale;  // digits past micros dropped
          scale /= 10;
        }
        if (n == 0) return std::nullopt;
      }
    }
    // Second 60 is refused, so leap seconds are not accepted.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (!sc.done() && !sc.take('Z')) {
      // The sign has to be noted before take() moves past it.
      const bool neg = sc.peek('-');
      if (!sc.take('+') && !sc.take('-')) return std::nullopt;
      int oh = 0, om = 0;
      if (!sc.digits(2, oh) || !sc.take(':') || !sc.digits(2, om)) return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      // "+02:00" gives 7200, which is subtracted below: 12:00 at +02:00 is 10:00 UTC.
      offset_sec = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    }
    if (!sc.done()) return std::nullopt;
  }
  const std::int64_t whole =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset_sec;
  // Whole microseconds first, one division last: the same double a datetime gives.
  const double epoch = static_cast<double>(whole * 1000000 + micros) / 1e6;
  // The offset can push a valid date out of range: 0001-01-01T00:00+01:00 falls an hour before the
  // first writable moment.
  if (!is_writable_epoch(epoch)) return std::nullopt;
  return epoch;
}

TimeReading read_time_value(const Json& value) {
  TimeReading r;
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
    case Json::value_t::boolean: {
      // Booleans become 1 or 0 by hand and then face the same limits as numbers.
      const double v = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
      if (auto ep = epoch_from_number(v); ep && is_writable_epoch(*ep)) {
        r.kind = TimeReading::Kind::kEpoch;
        r.epoch = *ep;
      }
      return r;
    }
    case Json::value_t::string: {
      const std::string_view text = trim_view(value.get_ref<const std::string&>());
      if (text.empty()) return r;
      // An ISO date is no plain decimal, so it fails here and moves on to the date parser. So does
      // a number at or below the minimum, which can still end up as plain text.
      if (auto num = safe_float_text(text); num && *num > EPOCH_MIN_READ) {
        // A numeric text is a number: a moment we cannot write gives the fallback.
        if (auto ep = epoch_from_number(*num); ep && is_writable_epoch(*ep)) {
          r.kind = TimeReading::Kind::kEpoch;
          r.epoch = *ep;
        }
        return r;
      }
      if (auto ep = parse_iso_datetime(text)) {
        r.kind = TimeReading::Kind::kEpoch;
        r.epoch = *ep;
        return r;
      }
      // Text that is neither a usable number nor a date is kept; parse_timestamp returns it
      // unchanged beside the fallback epoch.
      r.kind = TimeReading::Kind::kText;
      r.text = text;
      return r;
    }
    default:
      return r;
  }
}

Timestamp parse_timestamp(const Json& value, std::string_view fallback_iso, double fallback_ep) {
  const TimeReading r = read_time_value(value);
  switch (r.kind) {
    case TimeReading::Kind::kEpoch:
      // Clients' own spellings are not kept for readable times: the text is written anew from the
      // epoch, which read_time_value has already checked to be writable.
      return {epoch_to_iso(r.epoch), r.epoch};
    case TimeReading::Kind::kText:
      return {std::string(r.text), fallback_ep};
    case TimeReading::Kind::kFallback:
      break;
  }
  return {std::string(fallback_iso), fallback_ep};
}

double synchronize_epoch(double epoch, double offset_sec, double now) {
  const double s = epoch + offset_sec;
  // Results outside the window are replaced by `now`, not moved to its nearest edge; both edges
  // themselves are accepted. NaN would pass both comparisons, so the inputs must be finite.
  if (s < SYNC_EPOCH_FLOOR || s > now + SYNC_FUTURE_SLACK_SEC) return now;
  return s;
}

double sane_clock_offset(std::optional<double> offset_sec) {
  // The empty case is tested before the value is read, and NaN needs its own test because it would
  // not compare as too large. An offset over the limit becomes 0 instead of being clamped.
  if (!offset_sec || !std::isfinite(*offset_sec) || std::fabs(*offset_sec) > MAX_CLOCK_OFFSET_SEC) {
    return 0.0;
  }
  return *offset_sec;
}

}  // namespace quellor
