// VerifiedCredentials: HMAC-SHA256 through OpenSSL, comparisons with CRYPTO_memcmp.
#include "server/auth/verified_credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace quellor::server::auth {

// Remembers recently verified candidates as keyed hashes so that repeats can skip the slow
// derivation. Callers ask contains() first and call insert() only after a real verification. The
// key is filled once here and only read afterwards, which lets both methods hash outside the lock
// and hold the mutex just for the entry list. A lifetime that is not positive, NaN included,
// becomes 0 and turns both methods into no-ops.
VerifiedCredentials::VerifiedCredentials(std::size_t capacity, double ttl_sec,
                                         MonotonicClock clock)
    : capacity_(std::max<std::size_t>(1, capacity)),
      ttl_sec_(ttl_sec > 0.0 ? ttl_sec : 0.0),
      clock_(clock ? std::move(clock) : MonotonicClock(steady_seconds)) {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("Secure random source failed while building the credential cache.");
  }
}

VerifiedCredentials::Hash VerifiedCredentials::keyed_hash(std::string_view candidate) const {
  Hash out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
            reinterpret_cast<const unsigned char*>(candidate.data()), candidate.size(),
            out.data(), &len) ||
      len != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed in the credential cache.");
  }
  return out;
}

bool VerifiedCredentials::contains(std::string_view candidate) {
  if (!enabled() || candidate.empty()) return false;
  const Hash h = keyed_hash(candidate);
  std::lock_guard<std::mutex> lock(mu_);
  const double now = clock_();
  bool found = false;
  for (const Entry& e : entries_) {
    // Every entry is compared, whatever matched before.
    const bool same = CRYPTO_memcmp(e.hash.data(), h.data(), h.size()) == 0;
    // An entry stops matching at the exact moment of its expiry, the same boundary at which
    // insert() discards it.
    found = found || (same && e.expires_at > now);
  }
  return found;
}

void VerifiedCredentials::insert(std::string_view candidate) {
  if (!enabled() || candidate.empty()) return;
  const Hash h = keyed_hash(candidate);
  std::lock_guard<std::mutex> lock(mu_);
  const double now = clock_();
  // Removing an equal hash as well keeps one entry per candidate when two requests both miss the
  // cache and verify the same password; the later insertion sets the expiry.
  std::erase_if(entries_, [&](const Entry& e) {
    return e.expires_at <= now || CRYPTO_memcmp(e.hash.data(), h.data(), h.size()) == 0;
  });
  // All entries share one lifetime, so the earliest expiry marks the oldest insertion. Capacity is
  // at least 1, so the list is not empty here.
  if (entries_.size() >= capacity_) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.expires_at < b.expires_at;
    }));
  }
  entries_.push_back(Entry{h, now + ttl_sec_});
}

}  // namespace quellor::server::auth
