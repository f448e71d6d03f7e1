/*
 * Checks the form of session tokens and the life of sessions in the table: lifetime bounds, expiry
 * that moves with use, removal, and eviction when the table is full. Tests that depend on time
 * hand the table a clock function and advance its value between calls, so hours pass without
 * waiting. A successful validate also extends the session, so where it stands among the clock
 * steps decides what later calls find.
 */
#include "server/auth/session_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using quellor::server::auth::new_session_token;
using quellor::server::auth::SessionTable;

// A clock the test moves by hand.
struct FakeClock {
  double now = 1000.0;
  quellor::server::auth::MonotonicClock fn() {
    // The function reads this object through its address, so the clock must outlive the table and
    // stay in place. The tests therefore declare the clock first.
    return [this] { return now; };
  }
};

TEST(SessionToken, Is43UrlSafeCharactersFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = new_session_token();
    ASSERT_EQ(t.size(), 43u) << t;
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Values below the minimum and NaN become 60 seconds. NaN compares false with both bounds, so a
// plain clamp would let it through.
TEST(SessionTable, LifetimeIsKeptWithinItsBounds) {
  const struct {
    double configured;
    double used;
  } cases[] = {
      {10.0, 60.0},
      {-5.0, 60.0},
      {std::nan(""), 60.0},
      {60.0, 60.0},
      {43200.0, 43200.0},
      {std::numeric_limits<double>::infinity(), SessionTable::kMaxTtlSec},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionTable(c.configured, 500).ttl_sec(), c.used) << c.configured;
  }
  EXPECT_EQ(SessionTable(60, 3).max_sessions(), SessionTable::kMinSessions);
}

TEST(SessionTable, UseSlidesTheExpiry) {
  FakeClock clock;
  SessionTable table(43200.0, 500, clock.fn());
  const std::string token = table.create("alice");
  clock.now += 11 * 3600 + 59 * 60;  // 11 h 59 min
  auto record = table.validate(token);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user, "alice");
  EXPECT_DOUBLE_EQ(record->expires_at, clock.now + 43200.0);
  EXPECT_EQ(record->created_at.size(), 20u);  // "YYYY-MM-DDTHH:MM:SSZ"
  // The validate above moved the expiry to 43200 s after that use; this is one second before it.
  clock.now += 43200.0 - 1.0;  // still alive: the expiry was slid, not kept from creation
  EXPECT_TRUE(table.validate(token));
  clock.now += 43200.0 + 0.5;  // unused for longer than the lifetime
  EXPECT_FALSE(table.validate(token));
  EXPECT_EQ(table.active_count(), 0u);
}

TEST(SessionTable, UnknownEmptyAndInvalidatedTokensGiveNothing) {
  FakeClock clock;
  SessionTable table(60.0, 500, clock.fn());
  const std::string a = table.create("operator");
  const std::string b = table.create("operator");
  EXPECT_NE(a, b);
  EXPECT_FALSE(table.validate(""));
  EXPECT_FALSE(table.validate("not-a-token"));
  table.invalidate(a);
  table.invalidate("not-a-token");
  EXPECT_FALSE(table.validate(a));
  EXPECT_TRUE(table.validate(b));
  EXPECT_EQ(table.active_count(), 1u);
}

TEST(SessionTable, ExpiredSessionsArePrunedByCountAndCreate) {
  FakeClock clock;
  SessionTable table(60.0, 500, clock.fn());
  for (int i = 0; i < 5; ++i) table.create("u");
  clock.now += 30.0;
  const std::string late = table.create("u");
  EXPECT_EQ(table.active_count(), 6u);
  clock.now += 31.0;  // the first five are past their expiry, the last one is not
  // The first five expired at 1060 and the late one lasts until 1090; the clock now stands at
  // 1061.
  EXPECT_EQ(table.active_count(), 1u);
  EXPECT_TRUE(table.validate(late));
}

TEST(SessionTable, AFullTableEvictsTheSessionThatWouldExpireFirst) {
  FakeClock clock;
  SessionTable table(3600.0, 500, clock.fn());
  std::vector<std::string> tokens;
  for (int i = 0; i < 500; ++i) {
    tokens.push_back(table.create("u"));
    clock.now += 1.0;
  }
  // The oldest session is used again, so the second oldest is now the first to expire.
  ASSERT_TRUE(table.validate(tokens[0]));
  // Session i expires at 4600 + i, except the first, which its use at 1500 moved to 5100. The
  // lowest is now 4601, that of tokens[1]. Nothing has expired yet, so room can only come from
  // eviction.
  const std::string newest = table.create("u");
  EXPECT_EQ(table.active_count(), 500u);
  EXPECT_FALSE(table.validate(tokens[1]));
  EXPECT_TRUE(table.validate(tokens[0]));
  EXPECT_TRUE(table.validate(tokens[2]));
  EXPECT_TRUE(table.validate(newest));
}

}  // namespace
