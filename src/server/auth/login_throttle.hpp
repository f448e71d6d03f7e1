// Per-address throttle of credential checks. Every password check of the website login or of a
// credential header costs a full key derivation; a client address that keeps failing would
// otherwise be free to guess passwords or to spend the server's CPU on derivations. Each address
// has a bucket of attempts that refills at a steady rate; an attempt takes one before the
// derivation runs and a successful one gives it back, so only failures (and attempts still in
// flight) use the bucket up. An address with an empty bucket is answered 429 with Retry-After
// and no derivation happens.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/json.hpp"
#include "server/auth/session_table.hpp"

namespace quellor::server::auth {

struct ThrottleLimits {
  int max_failures = 10;             // bucket size: failures allowed in a row
  double window_sec = 60.0;          // time in which an empty bucket refills completely
  std::size_t max_addresses = 4096;  // bound on the addresses remembered
};

class LoginThrottle {
 public:
  // One reserved attempt. Unless succeeded() is called, it counts as a failure when it ends.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // False when the address is throttled; then nothing was reserved.
    bool allowed() const { return allowed_; }
    // Whole seconds until the address may try again (at least 1); 0 when allowed.
    int retry_after_sec() const { return retry_after_sec_; }
    // The credentials were right: the attempt is given back.
    void succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string address, bool allowed, int retry_after_sec);
    LoginThrottle* owner_;
    std::string address_;
    bool allowed_;
    int retry_after_sec_;
  };

  // Limits below 1 are raised to 1. A null clock means steady_seconds().
  explicit LoginThrottle(ThrottleLimits limits = {}, MonotonicClock clock = {});

  // Reserves one attempt for `address`, or reports for how long it is throttled. Thread-safe.
  Attempt begin(const std::string& address);

  // Addresses currently remembered (those with failures not yet refilled).
  std::size_t tracked_addresses();

 private:
  struct Bucket {
    double tokens = 0.0;
    double updated = 0.0;  // monotonic seconds of the last refill
  };
  void refill(Bucket& b, double now) const;
  void give_back(const std::string& address);
  void make_room_locked(double now);

  const double capacity_;
  const double rate_;  // tokens per second
  const std::size_t max_addresses_;
  const MonotonicClock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // absent = a full bucket
};

// The 429 answer's body: {"ok": false, "error": "Too many failed login attempts. Try again in
// N seconds."}.
Json throttled_body(int retry_after_sec);

}  // namespace quellor::server::auth
