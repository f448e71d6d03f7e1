// The ring of recent request errors: capacity, order, detail cut and JSON shape.
#include "server/error_tracker.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server/constants.hpp"

namespace quellor::server {
namespace {

// Records errors into trackers of various capacities and reads them back through recent(), which
// returns the newest entry first. The record call also prints to standard output, which one test
// captures. The stored detail and the printed detail have separate limits, 600 and 300 characters,
// so they are tested apart.
TEST(ErrorTrackerTest, KeepsNewestFirstUpToCapacity) {
  ErrorTracker tracker(ERROR_RING_CAPACITY);
  ASSERT_EQ(ERROR_RING_CAPACITY, 100u);
  EXPECT_TRUE(tracker.recent().empty());
  // One record more than the capacity, so exactly one entry has to go.
  for (int i = 0; i < 101; ++i) {
    tracker.record("GET", "/api/x?i=" + std::to_string(i), 400, "error " + std::to_string(i));
  }
  auto entries = tracker.recent();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().error, "error 100");
  EXPECT_EQ(entries.back().error, "error 1");  // error 0 was dropped
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Position 0 holds record 100 and position 99 holds record 1, so every slot is checked for
    // order, not just the two ends.
    EXPECT_EQ(entries[i].path, "/api/x?i=" + std::to_string(100 - i));
  }
}

TEST(ErrorTrackerTest, EntryFields) {
  ErrorTracker tracker(3);
  tracker.record("POST", "/api/ingest", 500, "boom", "at ingest");
  auto entries = tracker.recent();
  ASSERT_EQ(entries.size(), 1u);
  const ErrorEntry& e = entries[0];
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/api/ingest");
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.error, "boom");
  EXPECT_EQ(e.detail, "at ingest");
  // regex_match must cover the whole string, so fractions of a second or a numeric offset in place
  // of Z would fail.
  EXPECT_TRUE(std::regex_match(e.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << e.timestamp;

  Json j = ErrorTracker::to_json(e);
  std::string keys;
  // Joining the keys as they are iterated pins their order as well as their names.
  for (const auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys, "timestamp,method,path,status,error,detail,");
  EXPECT_EQ(j["status"], 500);
  EXPECT_EQ(j["detail"], "at ingest");
}

TEST(ErrorTrackerTest, DetailCutTo600Characters) {
  struct Case {
    const char* label;
    std::string detail;
    std::string expected;
  };
  // The euro sign takes three bytes in UTF-8, so 601 of them are 1803 bytes and the expected cut
  // leaves 1800. A limit counted in bytes would keep just 200 signs.
  const std::string euro = "\xE2\x82\xAC";
  std::string euros_601, euros_600;
  for (int i = 0; i < 601; ++i) euros_601 += euro;
  for (int i = 0; i < 600; ++i) euros_600 += euro;
  const Case cases[] = {
      {"none", "", ""},
      {"short", "trace", "trace"},
      {"exactly 600", std::string(600, 'x'), std::string(600, 'x')},
      {"601 ascii", std::string(601, 'x'), std::string(600, 'x')},
      {"long ascii", std::string(5000, 'y'), std::string(600, 'y')},
      {"multi-byte characters count once", euros_601, euros_600},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // A new tracker for each case makes entry 0 the one just recorded.
    ErrorTracker tracker(1);
    tracker.record("GET", "/", 500, "e", tc.detail);
    EXPECT_EQ(tracker.recent().at(0).detail, tc.expected);
  }
}

// The detail of 450 characters is below the storage limit yet prints as 300, so the console makes
// its own cut. An empty detail prints no second line.
TEST(ErrorTrackerTest, ConsoleLines) {
  struct Case {
    const char* label;
    std::string detail;
    std::string expected;  // after the "[HH:MM:SS] " prefix
  };
  const Case cases[] = {
      {"no detail", "", "ERROR 400 GET /api/signals?x=1: bad\n"},
      {"short detail", "where", "ERROR 400 GET /api/signals?x=1: bad\n  detail: where\n"},
      {"detail printed up to 300 characters", std::string(450, 'd'),
       "ERROR 400 GET /api/signals?x=1: bad\n  detail: " + std::string(300, 'd') + "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    ErrorTracker tracker(1);
    ::testing::internal::CaptureStdout();
    tracker.record("GET", "/api/signals?x=1", 400, "bad", tc.detail);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The prefix is 11 characters: two brackets, eight for the time and one space. Shorter output
    // would make the substr(11) below throw.
    ASSERT_GE(out.size(), 11u);
    EXPECT_TRUE(std::regex_match(out.substr(0, 11), std::regex(R"(\[\d\d:\d\d:\d\d\] )"))) << out;
    EXPECT_EQ(out.substr(11), tc.expected);
  }
}

TEST(ErrorTrackerTest, SmallCapacityDropsOldest) {
  ErrorTracker tracker(2);
  tracker.record("GET", "/a", 400, "a");
  tracker.record("GET", "/b", 400, "b");
  tracker.record("GET", "/c", 400, "c");
  auto entries = tracker.recent();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "/c");
  EXPECT_EQ(entries[1].path, "/b");
}

}  // namespace
}  // namespace quellor::server
