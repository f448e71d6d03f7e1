// The missing-signals view of one noon-to-noon day: which signals are missing now (STILL GONE,
// judged against completed sweeps or a faded status, never against a sweep in progress) and
// what disappeared and came back during the window, with exactly one presence item per node
// and frequency bucket, the event log, the hourly series and the per-node charts.
//
// The document is built as typed records (gone_24h_output.hpp serializes it as JSON or CSV,
// streamed) so that report mode over hundreds of thousands of presence events holds one compact
// record per event and per signal rather than a tree of JSON values. GoneAnalytics adds the
// 4-second cache of UI mode with one computation for concurrent identical requests.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/gone_window.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {

// UI-mode bounds.
inline constexpr std::size_t kGoneUiEventReadLimit = 15000;
inline constexpr std::size_t kGoneUiListCap = 2500;
inline constexpr std::size_t kGoneChangeEventLimit = 25000;
inline constexpr std::size_t kGoneTimelineLength = 12;
inline constexpr std::size_t kGoneNodeListLength = 18;
inline constexpr std::size_t kGoneBucketsPerQuery = 400;

// The request, as the routes and the reports pass it (normalized by the computation).
struct GoneParams {
  std::string window_date;
  std::int64_t tz_offset_min = 0;
  std::string node_filter = "ALL";
  std::string band = "ALL";
  std::string view_mode = "gone_only";
  std::string chart_sort = "most_recent";
  std::string search;
  std::string sort_by = "last_seen";
  std::string sort_dir = "desc";
  bool include_offline = false;
  std::int64_t hour_idx = -1;
  bool all_time = false;
  bool for_report = false;  // report mode: no caps, no cache
};

// Interned texts of one document (node ids, bands, subbands, match tags, event types): the many
// records of a large window share a handful of distinct texts. References stay valid while the
// table lives.
class SymbolTable {
 public:
  using Id = std::uint32_t;
  Id intern(std::string_view text);
  const std::string& text(Id id) const { return texts_[id]; }

 private:
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, Id> index_;
};

// One presence event as read (event records of the view) or one synthesized OFF line.
struct GoneEvent {
  double event_epoch = 0.0;
  double last_seen_epoch = 0.0;
  double freq_mhz = 0.0;
  double absent_sec = 0.0;  // rounded to 1 decimal
  std::int64_t id = 0;      // row id (0 for synthesized lines)
  std::int64_t freq_bucket = 0;
  SymbolTable::Id node = 0, band = 0, subband = 0, match_tag = 0, type = 0;
  std::int8_t hour_idx = 0;
  bool returned = false;  // type is RETURNED (an "ON" line)
};

// One timeline entry of a presence item.
struct GoneTimelineEntry {
  double epoch = 0.0;
  double absent_sec = 0.0;
  SymbolTable::Id type = 0;
};

// One presence item (one per node and frequency bucket). Numbers are stored rounded as shown.
struct PresenceItem {
  std::int64_t id = 0;
  SymbolTable::Id node = 0, band = 0, subband = 0, match_tag = 0;
  double freq_mhz = 0.0;
  std::int64_t freq_bucket = 0;
  double power_db = 0.0, avg_power_db = 0.0, peak_power_db = 0.0;
  double snr_db = 0.0, bandwidth_khz = 25.0;
  std::int64_t hits = 1;
  std::optional<double> lat, lon;
  bool still_gone = false;
  std::string last_seen;  // the stored text (live row) or the local text of the last-seen moment
  double last_seen_epoch = 0.0;
  double first_seen_epoch = 0.0;
  double pass_duration_sec = 0.0;
  double gone_for_sec = 0.0;
  std::int64_t disappear_count = 0;
  std::int64_t return_count = 0;
  double last_returned_epoch = 0.0;
  double total_absent_sec = 0.0;
  int hour_idx = -1;
  std::uint32_t event_hours = 0;  // bit h set when an event of the key lies in hour h
  std::uint32_t timeline_begin = 0;
  std::uint8_t timeline_len = 0;
};

// One entry of per_node.
struct GoneNodeRecord {
  std::string node_id;
  bool online = true;
  std::int64_t still_gone_count = 0, returned_count = 0, total_count = 0;
  std::array<std::int64_t, 24> hourly_online{}, hourly_disappeared{}, hourly_returned{};
  std::vector<std::uint32_t> longest_missing;  // item indexes
  std::vector<std::uint32_t> chart_sample;     // item indexes
};

// The response document of the view.
struct GoneDocument {
  std::string generated_at;
  std::string generated_24h;
  GoneWindow window;
  std::string view_mode, chart_sort;
  bool all_time = false, include_offline = false, for_report = false;
  int gone_after_sweeps = 3;
  double gone_min_sec = 0.0;
  std::int64_t hour_idx = -1;
  std::int64_t count = 0;
  std::int64_t still_gone_count = 0, returned_count = 0;
  std::int64_t disappear_events = 0, return_events = 0;
  std::vector<std::string> nodes;
  std::vector<GoneNodeRecord> per_node;
  std::vector<GoneEvent> events;             // read events, then synthesized OFF lines
  std::vector<std::uint32_t> event_log;      // indexes into events, in log order
  std::vector<std::uint32_t> currently_off;  // item indexes, in list order
  std::vector<std::uint32_t> signals;        // item indexes (report mode), in table order
  std::vector<PresenceItem> items;
  std::vector<GoneTimelineEntry> timelines;
  SymbolTable symbols;

  std::int64_t unique_signals() const { return static_cast<std::int64_t>(items.size()); }
  const std::string& text(SymbolTable::Id id) const { return symbols.text(id); }
};

// Computes the document at reference time `now_ep` without any cache. Reads on pooled
// connections without the write lock (the events, the signals missing now and the live rows on
// one; the hourly online counts on a second, taken after the first is returned). Database
// errors are passed on. Thread-safe.
std::shared_ptr<const GoneDocument> compute_gone_document(storage::SignalDatabase& db,
                                                          const GoneParams& params, double now_ep);

// The cache key of a request at `now_ep`: the resolved window date and clock offset and every
// normalized request field, report mode included.
std::string gone_request_key(const GoneParams& params, double now_ep);

// The view with the UI-mode cache and single flight (report mode bypasses both):
//   - an entry of the same request key, stored under the current database version less than
//     4 s ago, is returned at once;
//   - a request whose key is being computed waits (up to 15 s) for that computation and then
//     takes whatever entry the cache holds for the key, whatever its age or version; with none
//     it computes for itself without registering;
//   - otherwise it registers the key, computes, stores (emptying the cache first when it holds
//     16 entries) and wakes the waiters, also when the computation fails.
// The maps are guarded by the database's analytics cache lock, which is never held while the
// database is read. Memory relief does not empty this cache. Thread-safe.
class GoneAnalytics {
 public:
  explicit GoneAnalytics(std::shared_ptr<storage::SignalDatabase> db);

  // The document for `params` at the current time. Errors of the computation are passed on.
  std::shared_ptr<const GoneDocument> get(const GoneParams& params);

  storage::SignalDatabase& db() { return *db_; }
  // Number of computations run so far (cache misses, report mode included).
  std::int64_t computations() const;
  // Number of requests now waiting for another request's computation.
  std::int64_t waiting() const;
  // Test hook: runs at the start of every computation, outside every lock.
  void set_before_compute(std::function<void()> hook);

 private:
  struct Entry {
    std::int64_t version = 0;
    double stored_at = 0.0;  // monotonic seconds
    std::shared_ptr<const GoneDocument> doc;
  };
  struct Flight {
    bool done = false;
  };

  std::shared_ptr<const GoneDocument> compute(const GoneParams& params, double now_ep);

  std::shared_ptr<storage::SignalDatabase> db_;
  std::condition_variable done_cv_;
  std::map<std::string, Entry> cache_;                       // under db_->cache_mutex()
  std::map<std::string, std::shared_ptr<Flight>> inflight_;  // under db_->cache_mutex()
  std::int64_t computations_ = 0;                            // under db_->cache_mutex()
  std::int64_t waiting_ = 0;                                 // under db_->cache_mutex()
  std::function<void()> before_compute_;
};

}  // namespace quellor::analytics
