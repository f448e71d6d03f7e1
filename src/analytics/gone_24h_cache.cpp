// The UI-mode cache of the missing-signals view and its single flight.
#include <chrono>
#include <utility>

#include "analytics/gone_24h.hpp"
#include "common/clock.hpp"

namespace quellor::analytics {
namespace {

// Serves UI requests for the missing-signals document from a small cache and lets identical
// requests share one computation, while report requests go straight to the computation. Under the
// database's cache mutex, a request looks up its key and then returns a fresh entry, waits on
// another request's flight, or registers its own. The mutex is released for the database work and
// taken again to store the result, and a scope guard ends the flight on every way out.
constexpr double kFreshSec = 4.0;
constexpr std::size_t kMaxEntries = 16;
constexpr auto kWaitLimit = std::chrono::seconds(15);

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

GoneAnalytics::GoneAnalytics(std::shared_ptr<storage::SignalDatabase> db) : db_(std::move(db)) {}

std::int64_t GoneAnalytics::computations() const {
  std::lock_guard lock(db_->cache_mutex());
  return computations_;
}

std::int64_t GoneAnalytics::waiting() const {
  std::lock_guard lock(db_->cache_mutex());
  return waiting_;
}

void GoneAnalytics::set_before_compute(std::function<void()> hook) {
  std::lock_guard lock(db_->cache_mutex());
  before_compute_ = std::move(hook);
}

std::shared_ptr<const GoneDocument> GoneAnalytics::compute(const GoneParams& params,
                                                           double now_ep) {
  std::function<void()> hook;
  {
    std::lock_guard lock(db_->cache_mutex());
    ++computations_;
    hook = before_compute_;
  }
  // Runs on a copy taken under the lock, so the hook may block or call waiting() without
  // deadlocking on the cache mutex.
  if (hook) hook();
  return compute_gone_document(*db_, params, now_ep);
}

std::shared_ptr<const GoneDocument> GoneAnalytics::get(const GoneParams& params) {
  // The current time is read once, before the cache check, and used throughout.
  const double now_ep = now_epoch();
  if (params.for_report) return compute(params, now_ep);

  const std::string key = gone_request_key(params, now_ep);
  std::mutex& mutex = db_->cache_mutex();
  std::unique_lock lock(mutex);
  if (auto it = cache_.find(key); it != cache_.end() && it->second.version == db_->db_version() &&
                                  monotonic_seconds() - it->second.stored_at < kFreshSec) {
    return it->second.doc;
  }
  std::shared_ptr<Flight> mine;
  if (auto f = inflight_.find(key); f != inflight_.end()) {
    // Holds its own reference, since the finishing request erases the flight from the map before
    // it notifies.
    std::shared_ptr<Flight> theirs = f->second;
    ++waiting_;
    done_cv_.wait_for(lock, kWaitLimit, [&] { return theirs->done; });
    --waiting_;
    // Whatever the cache holds for the key now, whatever its age or version.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second.doc;
  } else {
    mine = std::make_shared<Flight>();
    inflight_.emplace(key, mine);
  }
  lock.unlock();

  // Removes this request's registration and wakes its waiters, however the computation ends.
  struct Finish {
    GoneAnalytics& self;
    const std::string& key;
    std::shared_ptr<Flight>& flight;
    ~Finish() {
      // The flight is null for a request that waited and found no entry, so there is no
      // registration to remove.
      if (!flight) return;
      {
        std::lock_guard g(self.db_->cache_mutex());
        if (auto f = self.inflight_.find(key); f != self.inflight_.end() && f->second == flight) {
          self.inflight_.erase(f);
        }
        flight->done = true;
      }
      self.done_cv_.notify_all();
    }
  } finish{*this, key, mine};

  std::shared_ptr<const GoneDocument> doc = compute(params, now_ep);
  // Declared after finish, so this lock is released first; the destructor of finish takes the same
  // mutex and would otherwise deadlock.
  std::lock_guard g(mutex);
  if (cache_.size() >= kMaxEntries) cache_.clear();
  cache_[key] = Entry{db_->db_version(), monotonic_seconds(), doc};
  return doc;
}

}  // namespace quellor::analytics
