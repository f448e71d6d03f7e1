// The cache of the most-changing view: time to live by window (closed or current), the
// database version for the current window, single flight per key, at most eight entries.
#include <algorithm>
#include <chrono>
#include <string>

#include "analytics/changing_24h.hpp"
#include "common/clock.hpp"

namespace quellor::analytics {
namespace {

constexpr double kClosedTtlSec = 60.0;
constexpr double kCurrentTtlSec = 4.0;
constexpr double kAfterIngestSec = 2.0;
constexpr double kWaiterFloorSec = 10.0;
constexpr double kClosedAfterSec = 60.0;
constexpr auto kWaitLimit = std::chrono::seconds(15);

std::string cache_key(const ChangingRequest& req, const ChangingQuery& q) {
  // Fields are joined with a byte that no query parameter carries.
  std::string key = req.window_date;
  for (const std::string& part : {std::to_string(req.tz_offset_min), q.node_filter, q.band_received,
                                  q.sort_by, std::to_string(q.limit)}) {
    key += '\x1f';
    key += part;
  }
  return key;
}

}  // namespace

std::shared_ptr<Changing24hAnalytics> Changing24hAnalytics::create(
    std::shared_ptr<storage::SignalDatabase> db, std::function<bool()> may_cache) {
  std::shared_ptr<Changing24hAnalytics> self(
      new Changing24hAnalytics(std::move(db), std::move(may_cache)));
  std::weak_ptr<Changing24hAnalytics> weak = self;
  // Runs under the database's cache lock; takes only this object's own lock.
  self->db_->add_cache_clearer([weak] {
    if (auto s = weak.lock()) s->clear();
  });
  return self;
}

Changing24hAnalytics::Changing24hAnalytics(std::shared_ptr<storage::SignalDatabase> db,
                                           std::function<bool()> may_cache)
    : db_(std::move(db)), may_cache_(std::move(may_cache)) {}

double Changing24hAnalytics::now() const { return clock_ ? clock_() : now_epoch(); }

void Changing24hAnalytics::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::shared_ptr<const Json> Changing24hAnalytics::get(const ChangingRequest& req) {
  const ChangingQuery q = normalize_changing_request(req);
  const GoneWindow window = resolve_noon_to_noon_window(req.window_date, req.tz_offset_min, now());
  const std::string key = cache_key(req, q);
  const bool closed = window.end_epoch < now() - kClosedAfterSec;
  const double ttl = closed ? kClosedTtlSec : kCurrentTtlSec;

  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      const double age = now() - it->second.stored_at;
      if (age < ttl &&
          (closed || it->second.version == db_->db_version() || age < kAfterIngestSec)) {
        return it->second.doc;
      }
    }
    if (!inflight_.contains(key)) break;
    done_.wait_for(lock, kWaitLimit, [&] { return !inflight_.contains(key); });
    if (auto it = entries_.find(key);
        it != entries_.end() && now() - it->second.stored_at < std::max(ttl, kWaiterFloorSec)) {
      return it->second.doc;
    }
    // Otherwise (not stored, or still running after the wait limit) check again from the top.
  }
  inflight_.insert(key);
  lock.unlock();

  // Removes the registration and wakes the waiters however the computation ends.
  struct Finish {
    Changing24hAnalytics& self;
    const std::string& key;
    ~Finish() {
      {
        std::lock_guard g(self.mutex_);
        self.inflight_.erase(key);
      }
      self.done_.notify_all();
    }
  } finish{*this, key};

  ++computations_;
  const std::int64_t version = db_->db_version();
  auto doc = std::make_shared<const Json>(compute_24h_most_changing_uncached(*db_, window, q));
  if (!may_cache_ || may_cache_()) {
    std::lock_guard g(mutex_);
    if (!entries_.contains(key) && entries_.size() >= kMaxEntries) {
      auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.stored_at < b.second.stored_at; });
      entries_.erase(oldest);
    }
    entries_[key] = Entry{version, now(), doc};
  }
  return doc;
}

}  // namespace quellor::analytics
