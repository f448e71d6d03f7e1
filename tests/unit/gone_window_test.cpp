// The noon-to-noon window: one table of edge cases (noon itself, offsets that move the date,
// a day given and not given, half-hour and negative offsets, clamps), the hour index at both
// ends, and the local time texts.
#include "analytics/gone_window.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/clock.hpp"
#include "common/timestamps.hpp"

namespace quellor::analytics {
namespace {

// The parse result is dereferenced unchecked, so a text passed here has to parse, as the complete
// UTC times below do.
double at(const char* iso) { return *parse_iso_datetime(iso); }

struct WindowCase {
  const char* name;
  const char* window_date;
  // Minutes east of UTC. The rows expect values outside -720 to 840 to be clamped, so 2000 acts as
  // 840 (UTC+14:00) and -5000 as -720 (UTC-12:00).
  std::int64_t tz;
  const char* now;
  const char* want_date;
  const char* want_next;
  // Local noon expressed in UTC, which is want_date 12:00 minus the offset. With -90 it is 12:00
  // plus 1:30, or 13:30Z; with +840 it falls at 22:00Z on the day before.
  const char* want_start_iso;
  const char* want_label;
};

// clang-format off
const WindowCase kWindowCases[] = {
  {"one_second_before_noon_is_yesterday", "", 0, "2024-05-01T11:59:59Z", "2024-04-30", "2024-05-01", "2024-04-30T12:00:00Z", "UTC"},
  {"noon_itself_is_today", "", 0, "2024-05-01T12:00:00Z", "2024-05-01", "2024-05-02", "2024-05-01T12:00:00Z", "UTC"},
  {"half_hour_offset_at_local_noon", "", 330, "2024-05-01T06:30:00Z", "2024-05-01", "2024-05-02", "2024-05-01T06:30:00Z", "UTC+05:30"},
  {"half_hour_offset_before_local_noon", "", 330, "2024-05-01T06:29:59Z", "2024-04-30", "2024-05-01", "2024-04-30T06:30:00Z", "UTC+05:30"},
  {"negative_offset_moves_the_date_back", "", -90, "2024-05-01T00:30:00Z", "2024-04-30", "2024-05-01", "2024-04-30T13:30:00Z", "UTC-01:30"},
  {"offset_clamped_to_840_moves_the_date_on", "", 2000, "2024-05-01T00:00:00Z", "2024-05-01", "2024-05-02", "2024-04-30T22:00:00Z", "UTC+14:00"},
  {"offset_clamped_to_minus_720", "", -5000, "2024-05-01T00:00:00Z", "2024-04-30", "2024-05-01", "2024-05-01T00:00:00Z", "UTC-12:00"},
  {"day_given_with_a_time_after_it", "2024-05-01T09:00", 0, "2030-01-01T00:00:00Z", "2024-05-01", "2024-05-02", "2024-05-01T12:00:00Z", "UTC"},
  {"day_given_with_one_digit_month_and_day", " 2024-2-29 ", 0, "2030-01-01T00:00:00Z", "2024-02-29", "2024-03-01", "2024-02-29T12:00:00Z", "UTC"},
  {"day_given_on_a_negative_clock_ends_next_year", "2024-12-31", -720, "2030-01-01T00:00:00Z", "2024-12-31", "2025-01-01", "2025-01-01T00:00:00Z", "UTC-12:00"},
  {"impossible_day_is_no_day", "2024-02-30", 0, "2024-05-01T12:00:00Z", "2024-05-01", "2024-05-02", "2024-05-01T12:00:00Z", "UTC"},
  {"text_is_no_day", "yesterday", 0, "2024-05-01T13:00:00Z", "2024-05-01", "2024-05-02", "2024-05-01T12:00:00Z", "UTC"},
  {"last_day_without_a_next_day_is_no_day", "9999-12-31", 0, "2024-05-01T13:00:00Z", "2024-05-01", "2024-05-02", "2024-05-01T12:00:00Z", "UTC"},
};
// clang-format on

class WindowTable : public ::testing::TestWithParam<WindowCase> {};

// The current time decides only when window_date yields no usable day, which is why the rows with
// a valid day can use a time in 2030. With an offset of -90, 00:30Z on May 1 is 23:00 local on
// April 30, past that day's noon, so the window starts on April 30.
TEST_P(WindowTable, ResolvesTheWindow) {
  const WindowCase& c = GetParam();
  const GoneWindow w = resolve_noon_to_noon_window(c.window_date, c.tz, at(c.now));
  EXPECT_EQ(w.window_date, c.want_date);
  EXPECT_EQ(w.next_date, c.want_next);
  EXPECT_EQ(w.start_iso, c.want_start_iso);
  EXPECT_EQ(w.tz_label, c.want_label);
  EXPECT_EQ(w.start_epoch, at(c.want_start_iso));
  // A fixed offset has no daylight saving change, so the window lasts exactly 24 hours. Whole
  // seconds of this size are exact in a double, so equality is a fair check.
  EXPECT_EQ(w.end_epoch, w.start_epoch + 86400.0);
  EXPECT_EQ(w.end_iso, epoch_to_iso(w.end_epoch));
  EXPECT_EQ(w.start_local, std::string(c.want_date) + " 12:00");
  EXPECT_EQ(w.end_local, std::string(c.want_next) + " 12:00");
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Edges, WindowTable, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GoneWindow, HourIndexClampsAtBothEnds) {
  const GoneWindow w = resolve_noon_to_noon_window("2024-05-01", 330, 0.0);
  struct {
    // Seconds from the window start. The index is the number of full hours, held within 0 to 23:
    // 3599.9 is still hour 0, while 86400 would be hour 24 and becomes 23.
    double offset;
    int want;
  } cases[] = {{-3600.0, 0},  {0.0, 0},      {3599.9, 0},   {3600.0, 1},
               {82800.0, 23}, {86399.9, 23}, {86400.0, 23}, {200000.0, 23}};
  for (const auto& c : cases) {
    EXPECT_EQ(w.hour_index(w.start_epoch + c.offset), c.want) << c.offset;
  }
  // The window includes its start but not its end, so an instant on the border belongs to the
  // later of two adjoining windows, even though hour_index still answers for it.
  EXPECT_TRUE(w.contains(w.start_epoch));
  EXPECT_FALSE(w.contains(w.end_epoch));
}

TEST(GoneWindow, LocalTextsAndRecord) {
  const GoneWindow w = resolve_noon_to_noon_window("2024-05-01", -90, 0.0);
  // The fraction is dropped, not rounded: 61.9 s after noon reads 12:01:01.
  EXPECT_EQ(w.local_24h(w.start_epoch + 61.9), "2024-05-01 12:01:01");
  EXPECT_EQ(w.local_hm(w.end_epoch - 1.0), "11:59:59");
  EXPECT_EQ(w.local_24h(0.0), "");
  EXPECT_EQ(w.local_hm(-5.0), "");

  const Json j = w.to_json();
  std::string keys;
  // Keys are joined in iteration order, so moving a key in the record fails the test as surely as
  // renaming one.
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "window_date,next_date,start_epoch,end_epoch,start_iso,end_iso,start_local,end_local,"
            "tz_offset_min,tz_label,hour_labels,");
  ASSERT_EQ(j["hour_labels"].size(), 24u);
  // Labels are local hours counted from noon, (12 + i) mod 24, so index 12 is midnight and 23 is
  // 11:00. The offset of -90 does not shift them.
  EXPECT_EQ(j["hour_labels"][0], "12:00");
  EXPECT_EQ(j["hour_labels"][12], "00:00");
  EXPECT_EQ(j["hour_labels"][23], "11:00");
  EXPECT_EQ(j["tz_offset_min"], -90);
}

TEST(GoneWindow, LastCompletedWindowIsTheDayBeforeTheCurrentUtcWindow) {
  // At noon the window of March 1 has just opened, so the last finished one is that of February
  // 29. One second earlier the February 29 window is still running, and the answer drops back to
  // February 28.
  EXPECT_EQ(last_completed_window_date(at("2024-03-01T12:00:00Z")), "2024-02-29");
  EXPECT_EQ(last_completed_window_date(at("2024-03-01T11:59:59Z")), "2024-02-28");
}

}  // namespace
}  // namespace quellor::analytics
