// SessionTable: tokens from RAND_bytes, records in a hash map under one mutex.
#include "server/auth/session_table.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "common/clock.hpp"

namespace quellor::server::auth {

// Keeps login sessions in memory under random tokens, with expiry measured on a monotonic clock.
// create() prunes, evicts if the table is still full, then stores the record; validate() looks a
// token up and pushes its expiry forward, so a session ends only after a full lifetime without
// use, or by invalidation or eviction. All access to the map goes through one mutex, and the clock
// is read while it is held.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string new_session_token() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("Secure random source failed while creating a session token.");
  }
  // Base64 turns 32 bytes into 4 * 11 = 44 characters, and EVP_EncodeBlock adds a terminating
  // zero, hence 45. One of the 44 is padding, which leaves 43.
  std::array<unsigned char, 4 * ((32 + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
  std::string token(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!token.empty() && token.back() == '=') token.pop_back();
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return token;
}

namespace {

double clamp_ttl(double ttl) {
  // The negated comparison is deliberate: NaN fails every ordering test, so it lands on the
  // minimum instead of passing through.
  if (!(ttl >= SessionTable::kMinTtlSec)) return SessionTable::kMinTtlSec;  // NaN too
  return std::min(ttl, SessionTable::kMaxTtlSec);
}

}  // namespace

SessionTable::SessionTable(double ttl_sec, std::size_t max_sessions, MonotonicClock clock)
    : ttl_sec_(clamp_ttl(ttl_sec)),
      max_sessions_(std::max(max_sessions, kMinSessions)),
      clock_(clock ? std::move(clock) : MonotonicClock(steady_seconds)) {}

// The caller must hold mu_. The strict comparison keeps a session whose expiry equals now, the
// same boundary validate() uses.
void SessionTable::prune_locked(double now) {
  std::erase_if(sessions_, [now](const auto& kv) { return kv.second.expires_at < now; });
}

std::string SessionTable::create(const std::string& user) {
  // Drawn before the lock is taken, so a failing random source throws with the table untouched.
  std::string token = new_session_token();
  SessionRecord record{user, 0.0, utc_now_iso()};
  std::lock_guard<std::mutex> lock(mu_);
  const double now = clock_();
  prune_locked(now);
  // The limit is at least 10, so a full table has an element for min_element to find.
  if (sessions_.size() >= max_sessions_) {
    auto earliest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    sessions_.erase(earliest);
  }
  record.expires_at = now + ttl_sec_;
  sessions_[token] = std::move(record);
  return token;
}

std::optional<SessionRecord> SessionTable::validate(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return std::nullopt;
  const double now = clock_();
  if (it->second.expires_at < now) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.expires_at = now + ttl_sec_;
  return it->second;
}

void SessionTable::invalidate(std::string_view token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(std::string(token));
}

std::size_t SessionTable::active_count() {
  std::lock_guard<std::mutex> lock(mu_);
  prune_locked(clock_());
  return sessions_.size();
}

}  // namespace quellor::server::auth
