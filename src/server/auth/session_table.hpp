// The in-memory table of website login sessions: random tokens, sliding expiry on a monotonic
// clock, a bound on the number of live sessions with eviction of the one closest to expiring.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quellor::server::auth {

// Seconds on a clock that never goes backwards; injectable so tests can move time.
using MonotonicClock = std::function<double()>;
double steady_seconds();

struct SessionRecord {
  std::string user;
  double expires_at = 0.0;  // monotonic seconds
  std::string created_at;   // UTC "YYYY-MM-DDTHH:MM:SSZ"
};

// 32 bytes from the secure random source in the URL-safe Base64 alphabet without "=" padding
// (43 characters). Throws std::runtime_error when the random source fails.
std::string new_session_token();

class SessionTable {
 public:
  static constexpr std::size_t kMinSessions = 10;
  static constexpr double kMinTtlSec = 60.0;
  // Browsers cap a cookie's Max-Age at 400 days; a longer lifetime would only mislead.
  static constexpr double kMaxTtlSec = 400.0 * 86400.0;

  // `ttl_sec` is raised to 60 (a non-number too) and capped at 400 days; `max_sessions` is
  // raised to 10. A null clock means steady_seconds().
  SessionTable(double ttl_sec, std::size_t max_sessions, MonotonicClock clock = {});

  // Stores a new session for `user` and returns its token. Expired sessions are pruned first;
  // when the table is still full, the session with the earliest expiry is evicted.
  std::string create(const std::string& user);
  // The record of a live session, its expiry slid to now + ttl; nullopt for an unknown token and
  // for an expired one (which is removed).
  std::optional<SessionRecord> validate(std::string_view token);
  // Removes the session if it exists.
  void invalidate(std::string_view token);
  // Prunes expired sessions and returns how many remain.
  std::size_t active_count();

  double ttl_sec() const { return ttl_sec_; }
  std::size_t max_sessions() const { return max_sessions_; }

 private:
  void prune_locked(double now);

  const double ttl_sec_;
  const std::size_t max_sessions_;
  const MonotonicClock clock_;
  std::mutex mu_;  // guards sessions_; never held across anything slow
  std::unordered_map<std::string, SessionRecord> sessions_;
};

}  // namespace quellor::server::auth
