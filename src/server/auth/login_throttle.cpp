// LoginThrottle: token buckets per client address in one bounded map under a mutex.
#include "server/auth/login_throttle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quellor::server::auth {

// Limits credential checks per address by taking a token before the check and returning it only
// after a success. begin() refills the address's bucket for the time elapsed, then either takes
// one token or works out the wait. The Attempt it returns reaches give_back() only through
// succeeded(), so simply dropping it charges the address. The mutex is not held between those two
// calls, so slow verification does not block other addresses. An Attempt keeps a plain pointer to
// its throttle, which must therefore outlive it.
LoginThrottle::Attempt::Attempt(LoginThrottle* owner, std::string address, bool allowed,
                                int retry_after_sec)
    : owner_(owner),
      address_(std::move(address)),
      allowed_(allowed),
      retry_after_sec_(retry_after_sec) {}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(other.owner_),
      address_(std::move(other.address_)),
      allowed_(other.allowed_),
      retry_after_sec_(other.retry_after_sec_) {
  // Clearing the source's owner leaves only the new object able to return the token.
  other.owner_ = nullptr;
}

LoginThrottle::Attempt::~Attempt() = default;  // the reserved token stays taken: a failure

void LoginThrottle::Attempt::succeeded() {
  if (owner_ && allowed_) owner_->give_back(address_);
  owner_ = nullptr;
}

LoginThrottle::LoginThrottle(ThrottleLimits limits, MonotonicClock clock)
    : capacity_(std::max(1, limits.max_failures)),
      rate_(capacity_ / std::max(1.0, limits.window_sec)),
      max_addresses_(std::max<std::size_t>(1, limits.max_addresses)),
      clock_(clock ? std::move(clock) : MonotonicClock(steady_seconds)) {}

void LoginThrottle::refill(Bucket& b, double now) const {
  if (now > b.updated) {
    b.tokens = std::min(capacity_, b.tokens + (now - b.updated) * rate_);
    b.updated = now;
  }
}

void LoginThrottle::make_room_locked(double now) {
  // Buckets that have refilled carry no information; drop them first.
  std::erase_if(buckets_, [&](const auto& kv) {
    // The map is not changed by the test, so the refill to the present is worked out on a copy.
    Bucket b = kv.second;
    refill(b, now);
    return b.tokens >= capacity_;
  });
  while (buckets_.size() >= max_addresses_) {
    auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](auto& a, auto& b) {
      return a.second.updated < b.second.updated;
    });
    buckets_.erase(oldest);
  }
}

LoginThrottle::Attempt LoginThrottle::begin(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  const double now = clock_();
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) make_room_locked(now);
    it = buckets_.emplace(address, Bucket{capacity_, now}).first;
  }
  Bucket& b = it->second;
  refill(b, now);
  if (b.tokens < 1.0) {
    // Time until one whole token exists, rounded up. With 10 failures per 60 seconds the rate is
    // 1/6, so 0.5 tokens give 0.5 / (1/6) = 3 seconds. The 1e-9 keeps rounding noise from turning
    // an exact 3 into 4.
    const int wait = static_cast<int>(std::ceil((1.0 - b.tokens) / rate_ - 1e-9));
    return Attempt(this, address, false, std::max(1, wait));
  }
  b.tokens -= 1.0;
  return Attempt(this, address, true, 0);
}

void LoginThrottle::give_back(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(address);
  // The bucket may have been dropped since begin(); an absent one already counts as full, so
  // nothing is owed.
  if (it == buckets_.end()) return;
  refill(it->second, clock_());
  it->second.tokens += 1.0;
  if (it->second.tokens >= capacity_) buckets_.erase(it);
}

std::size_t LoginThrottle::tracked_addresses() {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

Json throttled_body(int retry_after_sec) {
  return Json{{"ok", false},
              {"error", fmt::format("Too many failed login attempts. Try again in {} seconds.",
                                    retry_after_sec)}};
}

}  // namespace quellor::server::auth
