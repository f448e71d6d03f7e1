// Comparison analytics: the streamed pass, the document and its cache.
#include "analytics/comparison.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/band_bundle.hpp"
#include "analytics/baselines.hpp"
#include "analytics/row_stats.hpp"
#include "analytics/signal_samples.hpp"
#include "common/clock.hpp"
#include "common/rounding.hpp"
#include "ingest/node_health.hpp"
#include "ingest/reception.hpp"
#include "ingest/status_words.hpp"
#include "storage/row_readers.hpp"

namespace quellor::analytics {
namespace {

// Columns of the pass, in select order.
constexpr const char* kPassSql =
    "SELECT id, freq_mhz, band, subband, power_db, prev_power_db, avg_power_db, peak_power_db, "
    "min_power_db, snr_db, bandwidth_khz, hits, match_tag, signal_type, match_ref, status, "
    "node_id, lat, lon, alt, first_seen, last_seen, first_seen_epoch, last_seen_epoch "
    "FROM signals";
// The enumerators index a row of kPassSql directly, so their order must match the select list
// column for column. kColumnCount comes last and equals the 24 selected columns; the pass uses it
// to skip rows too short to index.
enum Col : std::size_t {
  kId,
  kFreq,
  kBand,
  kSubband,
  kPower,
  kPrevPower,
  kAvgPower,
  kPeakPower,
  kMinPower,
  kSnr,
  kBandwidth,
  kHits,
  kMatchTag,
  kSignalType,
  kMatchRef,
  kStatus,
  kNodeId,
  kLat,
  kLon,
  kAlt,
  kFirstSeen,
  kLastSeen,
  kFirstSeenEpoch,
  kLastSeenEpoch,
  kColumnCount
};

// Age is counted from the start of the computation and the test is strict, so at exactly 2.0 s the
// document is computed again.
constexpr double kCacheFreshSec = 2.0;
constexpr double kWaiterFreshSec = 5.0;
// Bounds one wait, not the whole request: a waiter whose key is still in flight afterwards starts
// another turn of the loop in get().
constexpr auto kWaitLimit = std::chrono::seconds(15);

// The view refers to text held by the value, so it may be used only while the row is alive. NULL
// and non-text values both come back empty, which leaves callers one condition to test.
std::string_view text_or_empty(const storage::Value& v) {
  return v.is_text() ? std::string_view(v.text()) : std::string_view();
}

// One node's scopes.
struct NodeScopes {
  explicit NodeScopes(const std::string& node)
      : bundle(node + " ALL"),
        receiving(node + " RECEIVING NOW"),
        passed(node + " PASSED ALREADY"),
        scatter(static_cast<std::size_t>(MAX_ANALYTICS_SCATTER_PER_NODE)) {}
  BandBundleAccumulator bundle;
  RowStatsAccumulator receiving;
  RowStatsAccumulator passed;
  TopSample top;
  ScatterSample scatter;
};

// Everything the pass accumulates.
struct PassState {
  // The four members up to `top` take rows of online nodes only, while `nodes` takes rows of
  // offline nodes too. The per-node counts can therefore add up to more than the overall count.
  BandBundleAccumulator overall{"ALL COLLECTED"};
  RowStatsAccumulator receiving{"RECEIVING NOW"};
  RowStatsAccumulator passed{"PASSED ALREADY"};
  TopSample top;
  std::map<std::string, NodeScopes, std::less<>> nodes;
  // Each pass starts from the same seed, so two passes over the same rows in the same order start
  // from the same random sequence. One generator serves the scatter samples of all nodes.
  std::mt19937_64 scatter_rng{2026};
  std::int64_t seq = 0;
};

// Adds one streamed row. Throws only on allocation failure or unreadable values; the caller
// skips such a row.
void add_row(PassState& st, const storage::Row& row, const ingest::NodeHealthMap& health,
             const std::string& sample_sort, double now_ep, double window) {
  // Numbers rows from 1 in stream order and goes into the sample priority as its last part. It is
  // taken before anything can throw, so a skipped row still uses up a number.
  const std::int64_t seq = ++st.seq;
  const storage::Value& status = row[kStatus];
  // A NULL status counts as active. A value that is neither NULL nor text is passed on in its
  // debug form instead of being rejected.
  std::string status_text = status.is_null()   ? std::string(ingest::STATUS_ACTIVE)
                            : status.is_text() ? status.text()
                                               : status.debug_string();
  // Passing an empty optional as the default keeps a missing figure distinguishable from a
  // measured 0.0 when the figures are completed.
  const std::optional<double> none;
  const double power = value_float(&row[kPower], ingest::MISSING_POWER_DB);
  ingest::SignalFigures fig = ingest::complete_signal_figures(
      std::move(status_text), power, value_float(&row[kPrevPower], none),
      value_float(&row[kAvgPower], none), value_float(&row[kPeakPower], none),
      value_float(&row[kFirstSeenEpoch], none), value_float(&row[kLastSeenEpoch], none), now_ep);
  ingest::ReceptionMetrics metrics = ingest::reception_metrics(fig, now_ep, window);

  std::string_view node = text_or_empty(row[kNodeId]);
  // NULL, non-text and empty node ids all fall to this one id. The ids read from the nodes table
  // use the same fallback, so both sources meet in one entry.
  if (node.empty()) node = "node-1";
  auto h = health.find(node);
  const bool online = h == health.end() || h->second.online;
  // This must come before `in.receiving` is set. The changed state then also reaches the sampled
  // rows and scatter points, because they copy `metrics` or its state further down.
  if (!online && metrics.reception.state == ingest::RECEPTION_RECEIVING) {
    metrics.reception.state = ingest::RECEPTION_PASSED;
  }

  RowStatsInput in;
  in.power_db = power;
  in.avg_power_db = fig.avg_power_db;
  in.peak_power_db = fig.peak_power_db;
  // Without a stored minimum the current power stands in, so the minimum is never missing for the
  // accumulators.
  in.min_power_db = value_float(&row[kMinPower], power);
  in.power_step_db = metrics.power_step_db;
  // NULL, 0 and negative hit counts all become 1, so each row contributes at least one hit.
  in.hits = std::max<std::int64_t>(1, value_int(&row[kHits], 1));
  in.receiving = metrics.reception.state == ingest::RECEPTION_RECEIVING;
  std::string_view tag = text_or_empty(row[kMatchTag]);
  in.match_tag = tag.empty() ? std::string_view("NEW") : tag;
  in.node_id = node;
  in.snr_db = value_float(&row[kSnr], 0.0);
  in.bandwidth_khz = value_float(&row[kBandwidth], 25.0);
  in.pass_duration_sec = metrics.reception.pass_duration_sec;
  in.age_sec = metrics.reception.age_sec;
  in.has_gps = !row[kLat].is_null() && !row[kLon].is_null();
  in.alt = value_float(&row[kAlt], none);
  in.freq_mhz = value_float(&row[kFreq], 0.0);

  std::string_view band = text_or_empty(row[kBand]);
  std::string_view subband = text_or_empty(row[kSubband]);
  // The power step enters by its size only: a fall of 6 dB carries the same weight as a rise of 6
  // dB.
  const SamplePriority prio = sample_priority(
      sample_sort, in.receiving, std::fabs(metrics.power_step_db),
      value_float(&row[kLastSeenEpoch], 0.0), value_float(&row[kPeakPower], -120.0), seq);

  // All conversions of columns to numbers happen above this point. A row whose value throws there
  // has changed nothing but the sequence number, so the scopes stay consistent when the caller
  // skips it.
  if (online) {
    st.overall.add(in, band, subband);
    (in.receiving ? st.receiving : st.passed).add(in);
    // Asking wants() first avoids copying the whole row and its metrics for a candidate that would
    // not be kept.
    if (st.top.wants(prio)) st.top.push(prio, SampledRow{row, metrics});
  }

  // The lookup works on the view without building a string; a key string is made only for the
  // first row of a node.
  auto it = st.nodes.find(node);
  if (it == st.nodes.end()) {
    std::string key(node);
    it = st.nodes.emplace(key, NodeScopes(key)).first;
  }
  NodeScopes& n = it->second;
  n.bundle.add(in, band, subband);
  (in.receiving ? n.receiving : n.passed).add(in);
  if (n.top.wants(prio)) n.top.push(prio, SampledRow{row, metrics});
  // The point carries the raw column values, so a NULL power stays NULL here although the
  // accumulators received the substitute figure.
  n.scatter.offer(ScatterPoint{row[kNodeId], row[kFreq], row[kBand], row[kPower], row[kHits],
                               row[kMatchTag], metrics.reception.state},
                  st.scatter_rng);
}

// Flattens results that are already computed into one table line and calculates nothing itself.
// `bands` must still hold its contents, so the call has to come before the caller moves the bands
// away.
Json node_comparison_entry(const std::string& node, const ingest::NodeHealthMap& health,
                           const Json& bands, const Json& receiving, const Json& passed,
                           const Json& past, const Json& vs_past) {
  const Json& all = bands["all"];
  auto h = health.find(node);
  Json e;
  e["node_id"] = node;
  // A node without a health record is shown as online with no heartbeat age, the same rule add_row
  // applies when it decides whether a row counts in the overall figures.
  if (h == health.end()) {
    e["node_status"] = "ONLINE";
    e["heartbeat_age_sec"] = nullptr;
  } else {
    e["node_status"] = std::string(h->second.node_status());
    e["heartbeat_age_sec"] =
        h->second.heartbeat_age_sec ? Json(*h->second.heartbeat_age_sec) : Json(nullptr);
  }
  e["count_1_1000"] = bands["1_1000"]["count"];
  e["count_1000_2000"] = bands["1000_2000"]["count"];
  e["count_2000_6000"] = bands["2000_6000"]["count"];
  e["receiving_count"] = receiving["count"];
  e["passed_count"] = passed["count"];
  e["count_all"] = all["count"];
  e["hits_all"] = all["total_hits"];
  e["avg_power_db"] = all["avg_power_db"];
  e["peak_power_db"] = all["peak_power_db"];
  e["rising_count"] = all["rising_count"];
  e["lowering_count"] = all["lowering_count"];
  e["steady_count"] = all["steady_count"];
  e["avg_power_step_db"] = all["avg_power_step_db"];
  e["past_hits"] = past["total_hits"];
  e["delta_hits_vs_past"] = vs_past["hits_delta"];
  e["hits_trend"] = vs_past["hits_trend"];
  e["past_avg_power_db"] = past["avg_power_db"];
  e["delta_power_vs_past"] = vs_past["avg_power_delta_db"];
  e["power_trend"] = vs_past["power_trend"];
  return e;
}

std::string cache_key(const CompareParams& p, const std::string& sort) {
  std::string key = std::to_string(round_to(p.active_window_sec, 1));
  key += '\x1f';
  key += p.compare_mode;
  key += '\x1f';
  key += p.snapshot_id ? std::to_string(*p.snapshot_id) : std::string("-");
  key += '\x1f';
  key += sort;
  return key;
}

}  // namespace

Json compute_comparison_analytics_body(storage::SignalDatabase& db, const CompareParams& params,
                                       double now_ep, std::int64_t* version_at_start) {
  const std::string sort = normalize_sample_sort(params.sample_sort);
  const double window = params.active_window_sec;
  PassState st;
  ingest::NodeHealthMap health;
  std::vector<std::string> node_table_ids;
  std::vector<storage::Row> snapshots;
  std::vector<storage::Row> node_history;
  {
    // All database reads happen in this block, so the connection is given back before the JSON is
    // built.
    storage::Pool::Lease lease = db.acquire_conn();
    storage::Connection& conn = *lease;
    // The version has to be read before the rows. If a write lands during the pass, the noted
    // version is then older than the current one and the cached document is not reused; read
    // afterwards, it would make outdated figures look current.
    if (version_at_start) *version_at_start = db.db_version();
    health = ingest::get_node_health_map(conn, db.node_timeout_sec(), now_ep);
    conn.for_each_chunk(kPassSql, {}, static_cast<std::size_t>(STREAM_CHUNK_ROWS),
                        [&](std::vector<storage::Row>& rows) {
                          for (const storage::Row& row : rows) {
                            if (row.size() < kColumnCount) continue;
                            try {
                              add_row(st, row, health, sort, now_ep, window);
                            } catch (const std::bad_alloc&) {
                              // bad_alloc derives from std::exception, so this handler must stand
                              // first. Otherwise running out of memory would be treated as one
                              // unreadable row and the pass would go on with incomplete figures.
                              throw;
                            } catch (const std::exception&) {
                              // An unreadable row is counted nowhere.
                            }
                          }
                        });
    for (const storage::Row& r : conn.execute("SELECT node_id FROM nodes ORDER BY node_id").rows) {
      const storage::Value& v = r[0];
      node_table_ids.push_back(v.is_text() && !v.text().empty() ? v.text() : "node-1");
    }
    snapshots = conn.execute("SELECT * FROM history_snapshots ORDER BY created_epoch, id").rows;
    node_history =
        conn.execute("SELECT * FROM node_history_snapshots ORDER BY recorded_epoch, snapshot_id")
            .rows;
  }

  Json overall = st.overall.result();
  Json receiving = st.receiving.result();
  Json passed = st.passed.result();
  Json reception_delta = receiving_vs_passed_delta(receiving, passed);

  const ResolvedBaseline baseline =
      resolve_baseline_snapshot(snapshots, params.compare_mode, params.snapshot_id);
  // The lists hold pointers into `node_history`, which must not be changed or destroyed while they
  // are in use. Because the query is ordered by recorded_epoch, each node's list is in that order
  // as well.
  std::map<std::string, std::vector<const storage::Row*>, std::less<>> history_by_node;
  for (const storage::Row& r : node_history) {
    const storage::Value& v = r.get("node_id");
    history_by_node[v.is_text() ? v.text() : std::string()].push_back(&r);
  }

  // The union of three sources: nodes with signals, nodes in the table and nodes that only have
  // history. The set removes duplicates and fixes the sorted order of all per-node arrays.
  std::set<std::string> node_list;
  for (const auto& [node, _] : st.nodes) node_list.insert(node);
  for (const std::string& n : node_table_ids) node_list.insert(n);
  for (const auto& [node, _] : history_by_node) node_list.insert(node);

  Json by_node = Json::array();
  Json by_node_full = Json::array();
  Json node_comparison = Json::array();
  static const std::vector<const storage::Row*> kNoHistory;
  for (const std::string& node : node_list) {
    auto it = st.nodes.find(node);
    // A node without signals gets an empty set of scopes, so its entry is produced by the same
    // code and has the same shape as the others.
    std::optional<NodeScopes> empty;
    if (it == st.nodes.end()) empty.emplace(node);
    const NodeScopes& n = it == st.nodes.end() ? *empty : it->second;
    Json bundle = n.bundle.result();
    Json node_recv = n.receiving.result();
    Json node_passed = n.passed.result();
    auto hist = history_by_node.find(node);
    // The history and the resolved baseline give the past figures, which the next call compares
    // with the node's current totals.
    Json past = compute_node_past_baseline(
        hist == history_by_node.end() ? kNoHistory : hist->second, baseline);
    Json vs_past = compute_node_vs_past(bundle["bands"]["all"], node_recv, node_passed, past);

    Json entry;
    entry["node_id"] = node;
    entry["receiving"] = node_recv;
    entry["passed"] = node_passed;
    entry["all"] = bundle["bands"]["all"];
    entry["delta"] = receiving_vs_passed_delta(node_recv, node_passed);
    entry["past"] = past;
    entry["vs_past"] = vs_past;
    entry["signals_sample"] = n.top.finalize();
    by_node.push_back(std::move(entry));

    // Must run before the moves below: it still reads the bands, `past` and `vs_past`, which are
    // handed over to `full` afterwards.
    node_comparison.push_back(node_comparison_entry(node, health, bundle["bands"], node_recv,
                                                    node_passed, past, vs_past));

    Json full;
    full["node_id"] = node;
    full["bands"] = std::move(bundle["bands"]);
    full["delta_1_to_2"] = std::move(bundle["delta_1_to_2"]);
    full["subband_chain"] = std::move(bundle["subband_chain"]);
    full["tag_comparison"] = std::move(bundle["tag_comparison"]);
    full["signals"] = n.scatter.to_json();
    full["past"] = std::move(past);
    full["vs_past"] = std::move(vs_past);
    by_node_full.push_back(std::move(full));
  }

  // Counted over the health records, not over node_list, so the totals can differ. With 3 records,
  // 2 of them online, and 4 ids in node_list, the document says 4 nodes, 2 online and 1 offline.
  std::int64_t online_count = 0;
  for (const auto& [_, rec] : health) online_count += rec.online ? 1 : 0;

  Json doc;
  // This is the clock time after the pass, whereas `_ts_ep` is the reference time against which
  // the ages of the signals were measured.
  doc["generated_at"] = utc_now_iso();
  doc["_ts_ep"] = now_ep;
  doc["active_window_sec"] = params.active_window_sec;
  doc["sample_sort"] = sort;
  doc["compare_mode"] = baseline.mode;
  doc["baseline_snapshot_id"] = baseline.snapshot_id ? Json(*baseline.snapshot_id) : Json(nullptr);
  doc["baseline_label"] = baseline.label;
  doc["history_snapshots_count"] = snapshots.size();
  doc["bands"] = std::move(overall["bands"]);
  Json reception;
  reception["receiving"] = std::move(receiving);
  reception["passed"] = std::move(passed);
  reception["delta"] = std::move(reception_delta);
  reception["signals_sample"] = st.top.finalize();
  reception["by_node"] = std::move(by_node);
  doc["reception"] = std::move(reception);
  doc["delta_1_to_2"] = std::move(overall["delta_1_to_2"]);
  doc["subband_chain"] = std::move(overall["subband_chain"]);
  doc["tag_comparison"] = std::move(overall["tag_comparison"]);
  doc["node_comparison"] = std::move(node_comparison);
  doc["by_node_full"] = std::move(by_node_full);
  doc["nodes_count"] = node_list.size();
  doc["online_nodes_count"] = online_count;
  doc["offline_nodes_count"] = static_cast<std::int64_t>(health.size()) - online_count;
  doc["node_health"] = ingest::node_health_map_json(health);
  return doc;
}

// The object must be owned by a shared_ptr, because the clearer registered below needs a weak
// reference to it. `db` must not be null: it is used at once.
std::shared_ptr<ComparisonAnalytics> ComparisonAnalytics::create(
    std::shared_ptr<storage::SignalDatabase> db, std::function<bool()> may_cache) {
  std::shared_ptr<ComparisonAnalytics> self(
      new ComparisonAnalytics(std::move(db), std::move(may_cache)));
  // A strong reference in the callback would form a cycle, since this object owns the database and
  // the database holds the callback. Once the object is gone, lock() yields null and the callback
  // does nothing.
  std::weak_ptr<ComparisonAnalytics> weak = self;
  // Runs under the database's cache lock; takes only this object's own lock.
  self->db_->add_cache_clearer([weak] {
    if (auto s = weak.lock()) s->clear();
  });
  return self;
}

ComparisonAnalytics::ComparisonAnalytics(std::shared_ptr<storage::SignalDatabase> db,
                                         std::function<bool()> may_cache)
    : db_(std::move(db)), may_cache_(std::move(may_cache)) {}

// Only the stored entry goes away. Callers that already hold the document keep it alive through
// their shared_ptr, and a computation in flight may still store its result afterwards.
void ComparisonAnalytics::clear() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

// A caller returns the cached document, waits for another caller with the same key, or registers
// the key and computes. There is a single cache slot, so requests that alternate between two keys
// replace each other's document.
std::shared_ptr<const Json> ComparisonAnalytics::get(const CompareParams& params) {
  const std::string sort = normalize_sample_sort(params.sample_sort);
  const std::string key = cache_key(params, sort);
  std::unique_lock lock(mutex_);
  for (;;) {
    const double now = now_epoch();
    if (entry_ && entry_->key == key && entry_->version == db_->db_version() &&
        now - entry_->ts < kCacheFreshSec) {
      return entry_->doc;
    }
    // The mutex stays held from this check to the insert below, so two callers cannot both
    // register the same key.
    if (!inflight_.contains(key)) break;
    // Waiting releases the mutex, so the entry may have been replaced or cleared in the meantime
    // and has to be examined anew.
    done_.wait_for(lock, kWaitLimit, [&] { return !inflight_.contains(key); });
    const double after = now_epoch();
    if (entry_ && entry_->key == key && after - entry_->ts < kWaiterFreshSec) return entry_->doc;
    // Otherwise (not stored, or still running after the wait limit) check again from the top.
  }
  inflight_.insert(key);
  // The pass runs without the mutex, so requests for other keys can be answered or computed at the
  // same time.
  lock.unlock();

  // Removes the registration and wakes the waiters however the computation ends.
  struct Finish {
    ComparisonAnalytics& self;
    // Refers to the local `key` of get(), which is declared earlier and therefore outlives this
    // guard.
    const std::string& key;
    ~Finish() {
      {
        std::lock_guard g(self.mutex_);
        self.inflight_.erase(key);
      }
      // Waiters for different keys share one condition variable, so all must be woken; each then
      // checks its own key.
      self.done_.notify_all();
    }
  } finish{*this, key};

  ++computations_;
  if (before_compute_) before_compute_();
  // This time becomes the age base of the entry. A pass that takes 3 s yields a document already
  // past the 2 s limit, though its waiters still accept it under their 5 s limit.
  const double now_ep = now_epoch();
  std::int64_t version = 0;
  auto doc = std::make_shared<const Json>(
      compute_comparison_analytics_body(*db_, params, now_ep, &version));
  // An empty function means that caching is always allowed. Whatever the answer, this caller gets
  // its document.
  if (!may_cache_ || may_cache_()) {
    std::lock_guard g(mutex_);
    // Stored before the guard erases the key, so a waiter that finds the key gone can already find
    // the document.
    entry_ = Entry{key, version, now_ep, doc};
  }
  return doc;
}

}  // namespace quellor::analytics
