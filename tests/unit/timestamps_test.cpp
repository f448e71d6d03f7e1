// Times sent by clients: epoch numbers, ISO-8601 texts, fallbacks and clock synchronization.
#include "common/timestamps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace quellor {
namespace {

constexpr double kFallbackEp = 1700000123.0;
const std::string kFallbackIso = "2023-11-14T22:15:23Z";

TEST(TimestampTest, ParseIsoDatetime) {
  struct Case {
    const char* text;
    std::optional<double> epoch;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000.0},
      {"2023-11-14T22:13:20", 1700000000.0},  // no zone: UTC
      {"2023-11-14 22:13:20", 1700000000.0},
      {"2023-11-14T22:13", 1699999980.0},
      {"2023-11-14", 1699920000.0},
      {"2024-02-29T12:30:45.123456+02:00", 1709202645.123456},
      {"1999-12-31T23:59:59.9999999-05:30", 946704599.999999},  // past micros dropped
      {"2023-11-14T22:13:20.5Z", 1700000000.5},
      {"1969-12-31T23:59:59Z", -1.0},
      {"0001-01-01T00:00:00Z", -62135596800.0},
      {"9999-12-31T23:59:59Z", 253402300799.0},
      // Not this grammar, or out of range.
      {"2023-02-29", std::nullopt},
      {"2023-13-01", std::nullopt},
      {"2023-00-10", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2023-11-14T24:00:00", std::nullopt},
      {"2023-11-14T22:60", std::nullopt},
      {"2023-11-14T22:13:60", std::nullopt},
      {"2023-11-14T22:13:20.", std::nullopt},
      {"2023-11-14T22:13:20+0200", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14Z", std::nullopt},
      {"2023-11-14T", std::nullopt},
      {"2023-11-14T22", std::nullopt},
      {"2023-1-14", std::nullopt},
      {"20231114", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {" 2023-11-14", std::nullopt},
      {"0001-01-01T00:00:00+01:00", std::nullopt},  // before year 1
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parse_iso_datetime(tc.text), tc.epoch);
  }
}

TEST(TimestampTest, ParseTimestamp) {
  struct Case {
    Json value;
    Timestamp want;
  };
  const Case cases[] = {
      {nullptr, {kFallbackIso, kFallbackEp}},
      {"", {kFallbackIso, kFallbackEp}},
      {"   ", {kFallbackIso, kFallbackEp}},
      {Json::object(), {kFallbackIso, kFallbackEp}},
      {Json::array({1700000000}), {kFallbackIso, kFallbackEp}},
      {true, {kFallbackIso, kFallbackEp}},
      {100000, {kFallbackIso, kFallbackEp}},  // not above 100000
      {-1700000000, {kFallbackIso, kFallbackEp}},
      {100001, {"1970-01-02T03:46:41Z", 100001.0}},
      {1700000000.75, {"2023-11-14T22:13:20Z", 1700000000.75}},  // fraction dropped in text
      {1e11, {"5138-11-16T09:46:40Z", 1e11}},                    // still seconds
      {1700000000500, {"2023-11-14T22:13:20Z", 1700000000.5}},   // milliseconds
      {1e300, {kFallbackIso, kFallbackEp}},                      // no writable moment
      {" 1700000000 ", {"2023-11-14T22:13:20Z", 1700000000.0}},
      {"1700000000500", {"2023-11-14T22:13:20Z", 1700000000.5}},
      {"1e300", {kFallbackIso, kFallbackEp}},
      {"2023-11-14T23:13:20+01:00", {"2023-11-14T22:13:20Z", 1700000000.0}},
      {" 2023-11-14 22:13:20.25 ", {"2023-11-14T22:13:20Z", 1700000000.25}},
      {"2024", {"2024", kFallbackEp}},  // a small number is no time and no date
      {"  yesterday ", {"yesterday", kFallbackEp}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value.dump());
    EXPECT_EQ(parse_timestamp(tc.value, kFallbackIso, kFallbackEp), tc.want);
  }
}

TEST(TimestampTest, SynchronizeEpoch) {
  const double now = 1700000000.0;
  struct Case {
    double epoch, offset, want;
  };
  const Case cases[] = {
      {now - 100, 0, now - 100},
      {now - 100, 30, now - 70},
      {now, 60, now + 60},         // exactly the allowed lead
      {now, 60.5, now},            // too far ahead
      {now + 100, -50, now + 50},  // a fast node clock corrected
      {SYNC_EPOCH_FLOOR, 0, SYNC_EPOCH_FLOOR},
      {SYNC_EPOCH_FLOOR - 1, 0, now},  // 2019-12-31T23:59:59Z is not believed
      {SYNC_EPOCH_FLOOR - 1, 1, SYNC_EPOCH_FLOOR},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(synchronize_epoch(tc.epoch, tc.offset, now), tc.want)
        << tc.epoch << " + " << tc.offset;
  }
}

TEST(TimestampTest, SaneClockOffset) {
  EXPECT_EQ(sane_clock_offset(std::nullopt), 0.0);
  EXPECT_EQ(sane_clock_offset(12.5), 12.5);
  EXPECT_EQ(sane_clock_offset(-86400.0), -86400.0);
  EXPECT_EQ(sane_clock_offset(86400.5), 0.0);
  EXPECT_EQ(sane_clock_offset(-90000.0), 0.0);
  EXPECT_EQ(sane_clock_offset(INFINITY), 0.0);
}

// The epoch of a parsed text prints back as the same whole-second UTC text.
TEST(TimestampTest, IsoRoundTripsThroughTimeText) {
  for (const char* text : {"2000-02-29T00:00:00Z", "2023-12-31T23:59:59Z", "1970-01-01T00:00:00Z",
                           "2100-03-01T12:00:00Z", "1900-02-28T06:07:08Z"}) {
    auto ep = parse_iso_datetime(text);
    ASSERT_TRUE(ep) << text;
    EXPECT_EQ(epoch_to_iso(*ep), text);
  }
}

}  // namespace
}  // namespace quellor
