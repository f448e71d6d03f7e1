// Most-changing signals over one noon-to-noon window: per node, the signals whose received power
// swung most (highest minus lowest reading, with the moments of both and the direction), the
// other rankings (summed change, largest single jump, number of changes), 24 hourly figures per
// node and a node summary. The aggregation over the change rows and the snapshot archive runs in
// the database as grouped queries; the server keeps one record per signal and per node-hour.
// Changing24hAnalytics caches the documents and lets concurrent identical requests share one
// computation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "analytics/gone_window.hpp"
#include "common/json.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {

// Power changes smaller than this (dB) are not counted as changes.
inline constexpr double kTrendEpsilonDb = 0.05;
// Shortlisted buckets refined per detail query.
inline constexpr std::size_t kChangingDetailBatch = 50;

// The request as received (query parameters, first value of each name).
struct ChangingRequest {
  std::string window_date;
  std::int64_t tz_offset_min = 0;
  std::string node_id = "ALL_SEPARATED";
  std::string band = "ALL";
  std::string sort_by = "power_swing_db";
  std::int64_t limit = 0;
};

// The request after normalization: the node filter trimmed ("" read as "ALL_SEPARATED"), the
// band trimmed as received, the band label applied as a condition ("" = none), the ranking key
// (one of the four keys, else "power_swing_db") and the limit (0 = unlimited).
struct ChangingQuery {
  std::string node_filter = "ALL_SEPARATED";
  bool single_node = false;
  std::string band_received = "ALL";
  std::string band_label;
  std::string sort_by = "power_swing_db";
  std::int64_t limit = 0;
};

// Normalizes a request (pure). "1-1000" and "1-1000 MHz" select "1-1000 MHz", likewise the two
// other bands; every other band text applies no band condition.
ChangingQuery normalize_changing_request(const ChangingRequest& req);

// The ranking key for `sort_by`: itself when it is exactly one of power_swing_db,
// total_abs_delta_db, max_abs_delta_db or change_events, else power_swing_db.
std::string normalize_changing_sort(std::string_view sort_by);

// The response document for `window` (generated_at, window, node_filter, band, sort_by, limit,
// unlimited, available_nodes, totals, by_node). All reads run on one pooled connection without
// the write lock; database errors are passed on. Thread-safe.
Json compute_24h_most_changing_uncached(storage::SignalDatabase& db, const GoneWindow& window,
                                        const ChangingQuery& query);

// The CSV text of a response document: the 28-column header and one line per ranked item, node
// by node in by_node order, in the server's CSV dialect.
std::string format_changing_csv(const Json& document);

// The download name "quellor_v2_8_changing_24h_<window_date>.csv" of a response document.
std::string changing_csv_file_name(const Json& document);

// Caches response documents (at most 8) and runs one computation per key at a time. Thread-safe.
//   - A closed window (its end more than 60 s before now) is reused for 60 s whatever the
//     ingests; the current window for 4 s, and only 2 s once the database version has moved.
//   - A request whose key is being computed waits (up to 15 s) and then takes an entry under
//     max(time to live, 10 s) old whatever the version; else it checks again.
//   - A document is stored only while `may_cache()` allows it (memory pressure NORMAL); the
//     oldest entry makes room for a ninth. Memory relief empties the cache (registered with the
//     database).
class Changing24hAnalytics : public std::enable_shared_from_this<Changing24hAnalytics> {
 public:
  static constexpr std::size_t kMaxEntries = 8;

  static std::shared_ptr<Changing24hAnalytics> create(std::shared_ptr<storage::SignalDatabase> db,
                                                      std::function<bool()> may_cache);

  // The document for `req`, from the cache when allowed. Errors of the computation are passed
  // on to this caller (waiters then check the cache again and compute themselves).
  std::shared_ptr<const Json> get(const ChangingRequest& req);

  // Empties the cache.
  void clear();
  // Number of computations run so far.
  std::int64_t computations() const { return computations_.load(); }
  // Test seam: the wall clock used for window resolution and cache ages (default now_epoch).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

 private:
  Changing24hAnalytics(std::shared_ptr<storage::SignalDatabase> db,
                       std::function<bool()> may_cache);

  struct Entry {
    std::int64_t version = 0;
    double stored_at = 0.0;
    std::shared_ptr<const Json> doc;
  };

  double now() const;

  std::shared_ptr<storage::SignalDatabase> db_;
  std::function<bool()> may_cache_;
  std::function<double()> clock_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> inflight_;
  std::atomic<std::int64_t> computations_{0};
};

}  // namespace quellor::analytics
