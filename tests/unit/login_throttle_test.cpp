#include "server/auth/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/auth/verified_credentials.hpp"

namespace {

using quellor::server::auth::LoginThrottle;
using quellor::server::auth::ThrottleLimits;
using quellor::server::auth::VerifiedCredentials;

struct FakeClock {
  double now = 500.0;
  quellor::server::auth::MonotonicClock fn() {
    return [this] { return now; };
  }
};

// Ends `n` attempts from `address` as failures; returns how many were allowed.
int fail(LoginThrottle& t, const std::string& address, int n) {
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += t.begin(address).allowed() ? 1 : 0;
  return allowed;
}

TEST(LoginThrottle, TenFailuresAMinuteThenRetryAfter) {
  FakeClock clock;
  LoginThrottle t(ThrottleLimits{10, 60.0, 100}, clock.fn());
  EXPECT_EQ(fail(t, "10.0.0.1", 10), 10);
  auto refused = t.begin("10.0.0.1");
  EXPECT_FALSE(refused.allowed());
  EXPECT_EQ(refused.retry_after_sec(), 6);  // one attempt back every 6 s
  clock.now += 4.0;
  EXPECT_EQ(t.begin("10.0.0.1").retry_after_sec(), 2);
  clock.now += 2.5;
  EXPECT_EQ(fail(t, "10.0.0.1", 2), 1);  // exactly one attempt came back
  clock.now += 60.0;
  EXPECT_EQ(fail(t, "10.0.0.1", 12), 10);  // a full minute refills the bucket
  // Another address is not affected.
  EXPECT_TRUE(t.begin("10.0.0.2").allowed());
}

TEST(LoginThrottle, SuccessesGiveTheirAttemptBackAndLeaveNoTrace) {
  FakeClock clock;
  LoginThrottle t(ThrottleLimits{3, 60.0, 100}, clock.fn());
  for (int i = 0; i < 50; ++i) {
    auto a = t.begin("10.0.0.1");
    ASSERT_TRUE(a.allowed()) << i;
    a.succeeded();
  }
  EXPECT_EQ(t.tracked_addresses(), 0u);
  EXPECT_EQ(fail(t, "10.0.0.1", 4), 3);  // the failures still count after them
}

TEST(LoginThrottle, AttemptsInFlightCountUntilTheyEnd) {
  // Concurrent checks from one address reserve their attempts before deriving, so no more
  // derivations than the bucket holds can run at once.
  FakeClock clock;
  LoginThrottle t(ThrottleLimits{4, 60.0, 100}, clock.fn());
  std::vector<LoginThrottle::Attempt> running;
  for (int i = 0; i < 4; ++i) running.push_back(t.begin("10.0.0.9"));
  EXPECT_FALSE(t.begin("10.0.0.9").allowed());
  for (auto& a : running) a.succeeded();
  EXPECT_TRUE(t.begin("10.0.0.9").allowed());
}

TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
  FakeClock clock;
  LoginThrottle t(ThrottleLimits{2, 60.0, 8}, clock.fn());
  for (int i = 0; i < 100; ++i) {
    fail(t, "192.168.0." + std::to_string(i), 3);
    clock.now += 0.01;
    EXPECT_LE(t.tracked_addresses(), 8u);
  }
  // The most recent offender is still throttled.
  EXPECT_FALSE(t.begin("192.168.0.99").allowed());
}

TEST(LoginThrottle, ThrottledBody) {
  EXPECT_EQ(quellor::server::auth::throttled_body(6).dump(),
            R"({"ok":false,"error":"Too many failed login attempts. Try again in 6 seconds."})");
}

TEST(VerifiedCredentials, RemembersVerifiedCandidatesForAShortTime) {
  FakeClock clock;
  VerifiedCredentials cache(2, 30.0, clock.fn());
  EXPECT_FALSE(cache.contains("right-key"));
  cache.insert("right-key");
  EXPECT_TRUE(cache.contains("right-key"));
  EXPECT_FALSE(cache.contains("right-key "));
  EXPECT_FALSE(cache.contains("RIGHT-KEY"));
  EXPECT_FALSE(cache.contains(""));
  clock.now += 29.0;
  EXPECT_TRUE(cache.contains("right-key"));  // use does not extend an entry
  clock.now += 1.0;
  EXPECT_FALSE(cache.contains("right-key"));
  // A full cache drops the entry that expires first.
  cache.insert("a");
  clock.now += 1.0;
  cache.insert("b");
  cache.insert("c");
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));

  VerifiedCredentials off(4, 0.0, clock.fn());
  off.insert("right-key");
  EXPECT_FALSE(off.contains("right-key"));
}

}  // namespace
