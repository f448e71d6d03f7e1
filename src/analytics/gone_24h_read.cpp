// Database reads of the missing-signals view. Every statement binds its values; the texts vary
// only with which filters are set and with the padded size of bucket lists, so each connection
// keeps a handful of prepared statements.
#include "analytics/gone_24h_read.hpp"

#include <algorithm>
#include <string_view>

#include "common/constants.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"
#include "ingest/status_words.hpp"
#include "storage/row_readers.hpp"

namespace quellor::analytics::gone_detail {
namespace {

constexpr std::string_view kDefaultNodeId = "node-1";
constexpr std::string_view kDefaultMatchTag = "NEW";
constexpr std::size_t kChunk = static_cast<std::size_t>(STREAM_CHUNK_ROWS);

// Faded status test on a signals row aliased `s` (the status words are constants of the code).
constexpr std::string_view kFadedSql =
    "UPPER(COALESCE(s.status, 'ACTIVE')) IN ('PASSED', 'INACTIVE', 'FADED', 'EXPIRED', 'LOST', "
    "'IDLE')";

// read_signal_row reads these columns by position, r[0] to r[19]. A column added, removed or moved
// here needs the same change there.
constexpr std::string_view kSignalColumns =
    "s.id, s.node_id, s.freq_mhz, s.freq_bucket, s.band, s.subband, s.power_db, s.avg_power_db, "
    "s.peak_power_db, s.snr_db, s.bandwidth_khz, s.hits, s.match_tag, s.lat, s.lon, s.last_seen, "
    "s.last_seen_epoch, s.first_seen_epoch, s.status, s.last_sweep_id";

// NULL becomes "", and a value stored as something other than text is rendered instead of being
// dropped.
std::string text_of(const storage::Value& v) {
  if (v.is_text()) return v.text();
  if (v.is_null()) return "";
  return v.debug_string();
}

// The fallback replaces "" as well as NULL, because text_of has already merged the two.
std::string text_or(const storage::Value& v, std::string_view fallback) {
  std::string t = text_of(v);
  return t.empty() ? std::string(fallback) : t;
}

std::optional<double> opt_float(const storage::Value& v) {
  return value_float(&v, std::optional<double>());
}

// Padded size of a bucket list, so that statement texts repeat: 8, 32, 128 or the chunk size.
std::size_t padded_size(std::size_t n) {
  // For example 5 values take 8 markers and 33 take 128. The result must not be smaller than n, or
  // values at the end of a batch would go unbound.
  for (std::size_t size : {std::size_t{8}, std::size_t{32}, std::size_t{128}}) {
    if (n <= size) return size;
  }
  // Callers cut their lists into batches of at most kGoneBucketsPerQuery, so this last size covers
  // what remains.
  return kGoneBucketsPerQuery;
}

// Builds the inside of an IN list: 3 gives "?, ?, ?", and 0 gives an empty text.
std::string markers(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Appends " AND <column> = ?" for each filter that is set.
void add_filters(std::string& sql, storage::Params& params, const ReadFilter& filter,
                 std::string_view node_col, std::string_view band_col) {
  // Each condition is appended together with its value, node before band, so markers and
  // parameters stay in step. The statement must already have a WHERE clause, and parameters for
  // its earlier markers must already be in the list.
  if (filter.node) {
    sql.append(" AND ").append(node_col).append(" = ?");
    params.emplace_back(*filter.node);
  }
  // An empty band_col marks a table that is read without a band condition.
  if (filter.band && !band_col.empty()) {
    sql.append(" AND ").append(band_col).append(" = ?");
    params.emplace_back(*filter.band);
  }
}

LiveSignal read_signal_row(const storage::Row& r) {
  LiveSignal s;
  s.id = value_int(&r[0], 0);
  s.node_id = text_or(r[1], kDefaultNodeId);
  s.freq_mhz = value_float(&r[2], 0.0);
  s.freq_bucket = value_int(&r[3], 0);
  s.band = text_of(r[4]);
  s.subband = text_of(r[5]);
  s.power_db = value_float(&r[6], 0.0);
  s.avg_power_db = value_float(&r[7], 0.0);
  s.peak_power_db = value_float(&r[8], 0.0);
  s.snr_db = value_float(&r[9], 0.0);
  s.bandwidth_khz = value_float(&r[10], 25.0);
  s.hits = value_int(&r[11], 0);
  // Reading NULL as 0 first lets this one test cover both a missing and a stored zero count.
  if (s.hits == 0) s.hits = 1;
  s.match_tag = text_or(r[12], kDefaultMatchTag);
  s.lat = opt_float(r[13]);
  s.lon = opt_float(r[14]);
  s.last_seen = text_of(r[15]);
  s.last_seen_epoch = opt_float(r[16]);
  s.first_seen_epoch = opt_float(r[17]);
  // Only NULL turns into the active status; an empty text stays empty. kFadedSql treats the column
  // the same way with COALESCE and UPPER, so SQL and C++ judge the same word.
  s.status = r[18].is_null() ? std::string(ingest::STATUS_ACTIVE) : to_upper(text_of(r[18]));
  s.last_sweep_id = value_int(&r[19], 0);
  return s;
}

}  // namespace

// The status was upper-cased when the row was read. kFadedSql asks the same question with its own
// word list, so a change to the faded words concerns both places.
bool LiveSignal::faded() const { return ingest::is_faded_status(status); }

std::vector<NodeRow> read_nodes(storage::Connection& conn) {
  std::vector<NodeRow> out;
  for (const storage::Row& r :
       conn.execute("SELECT node_id, last_sweep_id FROM nodes ORDER BY node_id").rows) {
    out.push_back(NodeRow{text_or(r[0], kDefaultNodeId), value_int(&r[1], 0)});
  }
  return out;
}

std::string window_events_sql(const ReadFilter& filter, bool limited) {
  std::string sql =
      "SELECT id, node_id, freq_mhz, freq_bucket, band, subband, match_tag, event_type, "
      "event_epoch, last_seen_epoch, absent_sec FROM signal_presence_events "
      "WHERE event_epoch >= ? AND event_epoch < ?";
  // The node is compared as an expression (+node_id), so that no index leading with node_id is
  // chosen: those would read the node's whole history and sort it. The event-time index (or
  // the band and event-time one) reads the window only, in event_epoch order; the newest events
  // of UI mode also order ties of event_epoch by id, a sort of equal-time runs only.
  if (filter.node) sql += " AND +node_id = ?";
  if (filter.band) sql += " AND band = ?";
  // The limit needs descending order to pick the newest events. Both forms are brought into the
  // final ascending order by the sort in read_window_events.
  sql += limited ? " ORDER BY event_epoch DESC, id DESC LIMIT ?" : " ORDER BY event_epoch";
  return sql;
}

void read_window_events(storage::Connection& conn, const GoneWindow& window,
                        const ReadFilter& filter, std::optional<std::size_t> limit,
                        GoneDocument& doc) {
  const std::string sql = window_events_sql(filter, limit.has_value());
  // Values are bound in the order in which window_events_sql places its markers: start, end, node,
  // band, limit.
  storage::Params params{window.start_epoch, window.end_epoch};
  if (filter.node) params.emplace_back(*filter.node);
  if (filter.band) params.emplace_back(*filter.band);
  if (limit) params.emplace_back(static_cast<std::int64_t>(*limit));
  SymbolTable& sym = doc.symbols;
  // Interned once before the loop, so that each row compares two ids instead of two texts.
  const SymbolTable::Id returned = sym.intern("RETURNED");
  // Kept as an index because push_back may reallocate the vector and invalidate an iterator.
  const std::size_t first = doc.events.size();
  conn.for_each_chunk(sql, params, kChunk, [&](std::vector<storage::Row>& rows) {
    for (const storage::Row& r : rows) {
      GoneEvent e;
      e.id = value_int(&r[0], 0);
      e.node = sym.intern(text_or(r[1], kDefaultNodeId));
      e.freq_mhz = value_float(&r[2], 0.0);
      e.freq_bucket = value_int(&r[3], 0);
      e.band = sym.intern(text_of(r[4]));
      e.subband = sym.intern(text_of(r[5]));
      e.match_tag = sym.intern(text_or(r[6], kDefaultMatchTag));
      e.type = sym.intern(to_upper(text_of(r[7])));
      e.returned = e.type == returned;
      e.event_epoch = value_float(&r[8], 0.0);
      // A NULL last detection takes the time of the event itself, so event_epoch has to be set
      // first.
      e.last_seen_epoch = value_float(&r[9], e.event_epoch);
      e.absent_sec = round_to(value_float(&r[10], 0.0), 1);
      e.hour_idx = static_cast<std::int8_t>(window.hour_index(e.event_epoch));
      doc.events.push_back(e);
    }
  });
  // Sorts only the events added by this call. A limited read arrives newest first, and an
  // unlimited one leaves ties open. Times and ids (100, 7), (100, 3), (90, 9) end as (90, 9),
  // (100, 3), (100, 7).
  std::sort(doc.events.begin() + static_cast<std::ptrdiff_t>(first), doc.events.end(),
            [](const GoneEvent& a, const GoneEvent& b) {
              return a.event_epoch != b.event_epoch ? a.event_epoch < b.event_epoch : a.id < b.id;
            });
}

void read_missing_now(storage::Connection& conn, const MissingNowQuery& q,
                      const std::function<void(LiveSignal&&)>& fn) {
  std::string sql = "SELECT ";
  // With a threshold of 3 and a node at sweep 10, a signal last heard in sweep 7 qualifies (10 - 7
  // = 3) and one from sweep 8 does not. A signal whose own sweep number is NULL or 0 can enter
  // only through its faded status.
  sql.append(kSignalColumns)
      .append(
          " FROM nodes n INNER JOIN signals s ON s.node_id = n.node_id WHERE "
          "((COALESCE(n.last_sweep_id, 0) - COALESCE(s.last_sweep_id, 0) >= ? AND "
          "s.last_sweep_id > 0) OR ")
      .append(kFadedSql)
      .append(")");
  storage::Params params{static_cast<std::int64_t>(q.gone_after_sweeps)};
  // At now_ep 1000 with a minimum of 60, a signal last seen at 940 passes and one at 950 must be
  // faded. A NULL time makes the comparison NULL, so that row also passes only when faded.
  if (q.gone_min_sec > 0.0) {
    sql.append(" AND (? - s.last_seen_epoch >= ? OR ").append(kFadedSql).append(")");
    params.emplace_back(q.now_ep);
    params.emplace_back(q.gone_min_sec);
  }
  // q.window is dereferenced here, so it may be null only with all_time. The range also drops rows
  // whose last_seen_epoch is NULL; without it, faded ones can remain.
  if (!q.all_time) {
    sql += " AND s.last_seen_epoch >= ? AND s.last_seen_epoch < ?";
    params.emplace_back(q.window->start_epoch);
    params.emplace_back(q.window->end_epoch);
  }
  add_filters(sql, params, q.filter, "s.node_id", "s.band");
  // The fragment brings its own parameters, which must follow those of the filters just as its
  // text does. It refers to the nodes row by the alias n.
  if (q.online_only) {
    ingest::SqlFragment online = ingest::node_online_condition("n", q.now_ep, q.node_timeout_sec);
    sql.append(" AND ").append(online.sql);
    params.insert(params.end(), online.params.begin(), online.params.end());
  }
  sql += " ORDER BY s.last_seen_epoch DESC";
  // Rows are passed on as they are read, without being collected. Each is a temporary that fn may
  // move from.
  conn.for_each_chunk(sql, params, kChunk, [&](std::vector<storage::Row>& rows) {
    for (const storage::Row& r : rows) fn(read_signal_row(r));
  });
}

// Rows come back in no promised order, and buckets without a row are simply absent. An empty list
// runs no query. A bucket repeated within a batch yields its rows once, but repeated across
// batches it yields them again.
std::vector<LiveSignal> read_live_signals(storage::Connection& conn, const std::string& node_id,
                                          const std::vector<std::int64_t>& buckets) {
  std::vector<LiveSignal> out;
  for (std::size_t start = 0; start < buckets.size(); start += kGoneBucketsPerQuery) {
    const std::size_t n = std::min(kGoneBucketsPerQuery, buckets.size() - start);
    const std::size_t padded = padded_size(n);
    std::string sql = "SELECT ";
    sql.append(kSignalColumns)
        .append(" FROM signals s WHERE s.node_id = ? AND s.freq_bucket IN (")
        .append(markers(padded))
        .append(")");
    storage::Params params{node_id};
    // Spare markers repeat the first bucket of the batch, since repeats in an IN list add no rows.
    // With 5 buckets, markers 6 to 8 all get bucket 1.
    for (std::size_t i = 0; i < padded; ++i) params.emplace_back(buckets[start + (i < n ? i : 0)]);
    for (const storage::Row& r : conn.execute(sql, params).rows) out.push_back(read_signal_row(r));
  }
  return out;
}

// Batches and pads like read_live_signals. Ids not found are left out and the order is not fixed,
// so results are to be matched by their id, not by position in ids.
std::vector<EventDetails> read_event_details(storage::Connection& conn,
                                             const std::vector<std::int64_t>& ids) {
  std::vector<EventDetails> out;
  for (std::size_t start = 0; start < ids.size(); start += kGoneBucketsPerQuery) {
    const std::size_t n = std::min(kGoneBucketsPerQuery, ids.size() - start);
    const std::size_t padded = padded_size(n);
    std::string sql =
        "SELECT id, power_db, avg_power_db, peak_power_db, hits FROM signal_presence_events "
        "WHERE id IN (" +
        markers(padded) + ")";
    storage::Params params;
    for (std::size_t i = 0; i < padded; ++i) params.emplace_back(ids[start + (i < n ? i : 0)]);
    for (const storage::Row& r : conn.execute(sql, params).rows) {
      EventDetails d;
      d.id = value_int(&r[0], 0);
      d.power_db = value_float(&r[1], 0.0);
      d.avg_power_db = value_float(&r[2], 0.0);
      d.peak_power_db = value_float(&r[3], 0.0);
      d.hits = value_int(&r[4], 0);
      if (d.hits == 0) d.hits = 1;
      out.push_back(d);
    }
  }
  return out;
}

// Gathers sightings from two tables, removes duplicates, counts them per node and hour, then
// raises the counts from the snapshots. The snapshot step must come last because it compares
// against finished counts.
std::vector<std::array<std::int64_t, 24>> read_hourly_online(
    storage::Connection& conn, const GoneWindow& window, const ReadFilter& filter,
    const std::vector<std::string>& node_list) {
  std::vector<std::array<std::int64_t, 24>> counts(node_list.size());
  if (node_list.empty()) return counts;
  // The binary search relies on node_list being sorted. Rows of nodes outside the list give
  // nullopt and are skipped.
  auto node_index = [&](const storage::Value& v) -> std::optional<std::uint32_t> {
    const std::string id = text_or(v, kDefaultNodeId);
    auto it = std::lower_bound(node_list.begin(), node_list.end(), id);
    if (it == node_list.end() || *it != id) return std::nullopt;
    return static_cast<std::uint32_t>(it - node_list.begin());
  };

  std::vector<Sighting> seen;
  // Shared by the next two reads, so both must select node, bucket and time in this order.
  auto collect = [&](std::vector<storage::Row>& rows) {
    for (const storage::Row& r : rows) {
      auto node = node_index(r[0]);
      if (!node) continue;
      const double ep = value_float(&r[2], 0.0);
      seen.push_back(
          Sighting{*node, static_cast<std::uint8_t>(window.hour_index(ep)), value_int(&r[1], 0)});
    }
  };
  {
    std::string sql =
        "SELECT node_id, freq_bucket, last_seen_epoch FROM signals "
        "WHERE last_seen_epoch >= ? AND last_seen_epoch < ?";
    storage::Params params{window.start_epoch, window.end_epoch};
    add_filters(sql, params, filter, "node_id", "band");
    conn.for_each_chunk(sql, params, kChunk, collect);
  }
  {
    std::string sql =
        "SELECT node_id, freq_bucket, recorded_epoch FROM signal_change_events "
        "WHERE recorded_epoch >= ? AND recorded_epoch < ?";
    storage::Params params{window.start_epoch, window.end_epoch};
    add_filters(sql, params, filter, "node_id", "band");
    // The limit marker follows the filter markers, so its value is bound after theirs.
    sql += " LIMIT ?";
    params.emplace_back(static_cast<std::int64_t>(kGoneChangeEventLimit));
    conn.for_each_chunk(sql, params, kChunk, collect);
  }
  std::sort(seen.begin(), seen.end(), [](const Sighting& a, const Sighting& b) {
    if (a.node != b.node) return a.node < b.node;
    if (a.hour != b.hour) return a.hour < b.hour;
    return a.bucket < b.bucket;
  });
  // unique removes only neighbouring duplicates, which is why the sort above covers all three
  // compared fields. A bucket found in both tables for the same node and hour counts once.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (const Sighting& s : seen) ++counts[s.node][s.hour];

  // The snapshot read has no band condition, so its counts cannot be narrowed to one band and are
  // used only without that filter.
  if (!filter.band) {
    std::string sql =
        "SELECT node_id, receiving_count, recorded_epoch FROM node_history_snapshots "
        "WHERE recorded_epoch >= ? AND recorded_epoch < ?";
    storage::Params params{window.start_epoch, window.end_epoch};
    add_filters(sql, params, filter, "node_id", "");
    conn.for_each_chunk(sql, params, kChunk, [&](std::vector<storage::Row>& rows) {
      for (const storage::Row& r : rows) {
        auto node = node_index(r[0]);
        if (!node) continue;
        std::int64_t& c = counts[*node][window.hour_index(value_float(&r[2], 0.0))];
        // Raises, never lowers: with 4 distinct buckets and snapshots of 6 and 5 in the same hour,
        // the count ends at 6.
        c = std::max(c, value_int(&r[1], 0));
      }
    });
  }
  return counts;
}

}  // namespace quellor::analytics::gone_detail
