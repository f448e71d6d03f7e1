// Comparison analytics: one streamed pass over every signal row into constant-size scopes (the
// overall band bundle, receiving against passed, every node with its past baseline), the top
// samples and the per-node scatter samples; and ComparisonAnalytics, which caches the document
// and lets concurrent identical requests share one computation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/constants.hpp"
#include "common/json.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {

struct CompareParams {
  double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC;
  std::string compare_mode = "previous";     // passed to the baseline resolution as is
  std::optional<std::int64_t> snapshot_id;   // none when absent or 0
  std::string sample_sort = "most_changed";  // normalized by the computation
};

// The document of one pass at reference time `now_ep` (also its `_ts_ep`). Reads on one
// pooled connection without the write lock; `version_at_start` receives the database version
// noted before the pass. Signals of offline nodes never count as receiving and stay out of the
// overall figures; a node without a `nodes` row counts as online. Database errors are passed
// on. Thread-safe (touches no shared state but the pool).
Json compute_comparison_analytics_body(storage::SignalDatabase& db, const CompareParams& params,
                                       double now_ep, std::int64_t* version_at_start = nullptr);

// Holds one cached document and the computations in flight. Thread-safe.
//   - A document is reused while its key (window rounded to 1 decimal, compare mode, snapshot
//     id, sample order) matches, the database version is unchanged and it is under 2 s old.
//   - A request whose key is being computed waits (up to 15 s) and takes the fresh document
//     when it is under 5 s old, whatever the version; else it checks again.
//   - A computed document replaces the cached one only while `may_cache()` says the memory
//     state allows it; memory relief empties the cache (registered with the database).
class ComparisonAnalytics : public std::enable_shared_from_this<ComparisonAnalytics> {
 public:
  static std::shared_ptr<ComparisonAnalytics> create(std::shared_ptr<storage::SignalDatabase> db,
                                                     std::function<bool()> may_cache);

  // The document for `params`, from the cache when allowed. Errors of the computation are
  // passed on to this caller (waiters then compute themselves).
  std::shared_ptr<const Json> get(const CompareParams& params);

  // Empties the cache.
  void clear();
  // Number of computations run so far.
  std::int64_t computations() const { return computations_.load(); }
  // Test hook: runs at the start of every computation, outside every lock.
  void set_before_compute(std::function<void()> hook) { before_compute_ = std::move(hook); }

 private:
  ComparisonAnalytics(std::shared_ptr<storage::SignalDatabase> db, std::function<bool()> may_cache);

  struct Entry {
    std::string key;
    std::int64_t version = 0;
    double ts = 0.0;
    std::shared_ptr<const Json> doc;
  };

  std::shared_ptr<storage::SignalDatabase> db_;
  std::function<bool()> may_cache_;
  std::function<void()> before_compute_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Entry> entry_;
  std::set<std::string> inflight_;
  std::atomic<std::int64_t> computations_{0};
};

}  // namespace quellor::analytics
