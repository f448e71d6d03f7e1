// A small, short-lived memory of credential-header candidates that verified, so that a node
// sending the login password on every request does not pay a full key derivation each time.
// Only a keyed hash of a candidate is kept (HMAC-SHA256 under a key drawn from the secure random
// source when the cache is built), never the candidate; lookups compare against every entry in
// constant time. An entry lives a fixed time from its verification and is not extended by use,
// so the password is derived again at least that often.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "server/auth/session_table.hpp"

namespace quellor::server::auth {

class VerifiedCredentials {
 public:
  static constexpr std::size_t kHashBytes = 32;

  // `capacity` entries (at least 1), each kept `ttl_sec` after insertion; a ttl of 0 or less
  // disables the cache. A null clock means steady_seconds(). Throws std::runtime_error when the
  // random source fails.
  VerifiedCredentials(std::size_t capacity, double ttl_sec, MonotonicClock clock = {});

  // True when `candidate` verified less than ttl_sec ago. Thread-safe.
  bool contains(std::string_view candidate);
  // Remembers a candidate that has just verified, replacing the oldest entry when full.
  void insert(std::string_view candidate);

  bool enabled() const { return ttl_sec_ > 0.0; }

 private:
  using Hash = std::array<std::uint8_t, kHashBytes>;
  struct Entry {
    Hash hash{};
    double expires_at = 0.0;
  };
  Hash keyed_hash(std::string_view candidate) const;

  const std::size_t capacity_;
  const double ttl_sec_;
  const MonotonicClock clock_;
  std::array<std::uint8_t, 32> key_{};
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quellor::server::auth
