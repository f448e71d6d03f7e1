/*
 * Turns a request into two SQL filters and runs them on one connection: the full filter selects
 * the rows and their total, the base filter gives the counts per node. The queries for node
 * health, total, node counts and sweep numbers come first, because their results make up the
 * metadata that is handed out before the row query starts. Rows are then read in chunks and
 * written as JSON text by hand. The separate count function reuses the latest-sweep source and the
 * node-online condition without streaming. One reference time per call feeds the filters and the
 * figures derived from them.
 */
#include "analytics/active_now.hpp"

#include <map>

#include "analytics/signal_filters.hpp"
#include "common/clock.hpp"
#include "common/json_writer.hpp"
#include "storage/row_readers.hpp"
#include "common/text.hpp"
#include "ingest/node_health.hpp"
#include "ingest/reception.hpp"

namespace quellor::analytics {

using storage::Connection;
using storage::Params;
using storage::Row;
using storage::Value;

namespace {

// The join keeps a signal only when its last sweep is also its node's last one: with the node at
// sweep 7, a signal last hit in sweep 6 drops out. Signals without a row in nodes drop out too.
constexpr std::string_view kLatestSweepSource =
    " FROM nodes INNER JOIN signals ON signals.node_id = nodes.node_id"
    " AND signals.last_sweep_id = nodes.last_sweep_id";
// This source has no nodes table, so a condition on nodes cannot be combined with it; the online
// condition is therefore built only in latest-sweep mode.
constexpr std::string_view kWindowSource = " FROM signals";

// clang-format off
constexpr const char* kRowColumns[] = {
    "id",           "sort_order",    "freq_mhz",      "band",          "subband",
    "power_db",     "prev_power_db", "avg_power_db",  "peak_power_db", "min_power_db",
    "snr_db",       "bandwidth_khz", "hits",          "match_tag",     "signal_type",
    "match_ref",    "match_sim",     "rf_diag",       "status",        "node_id",
    "lat",          "lon",           "alt",           "first_seen",    "last_seen",
    "first_seen_epoch", "last_seen_epoch", "last_sweep_id"};
// clang-format on

std::string select_list() {
  // Names are qualified because node_id and last_sweep_id exist in both joined tables and would be
  // ambiguous alone. The order must stay that of kRowColumns, since append_row labels the values
  // by position.
  std::string s;
  for (const char* c : kRowColumns) {
    if (!s.empty()) s += ", ";
    s += "signals.";
    s += c;
  }
  return s;
}

// Writes the value by its stored type, not by its column, so a REAL column holding an integer
// comes out as an integer. A value that is neither number nor text becomes null.
void append_value(std::string& out, const Value& v) {
  if (v.is_int()) {
    append_json_int(out, v.int_value());
  } else if (v.is_double()) {
    append_json_double(out, v.double_value());
  } else if (v.is_text()) {
    append_json_string(out, v.text());
  } else {
    out.append("null");
  }
}

// One active row: the stored columns in order, the reception metrics, then row_num.
void append_row(std::string& out, const Row& row, double now_ep, double window,
                std::int64_t row_num) {
  out.push_back('{');
  // The index pairs value and name, so the row must come from select_list and hold no more columns
  // than kRowColumns.
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    out.append(kRowColumns[i]);
    out.append("\":");
    append_value(out, row[i]);
  }
  auto m = ingest::reception_metrics(ingest::read_signal_figures(row, now_ep), now_ep, window);
  out.append(",\"reception_state\":");
  append_json_string(out, m.reception.state);
  out.append(",\"age_sec\":");
  append_json_double(out, m.reception.age_sec);
  out.append(",\"pass_duration_sec\":");
  append_json_double(out, m.reception.pass_duration_sec);
  out.append(",\"delta_from_peak_db\":");
  append_json_double(out, m.delta_from_peak_db);
  out.append(",\"delta_from_avg_db\":");
  append_json_double(out, m.delta_from_avg_db);
  out.append(",\"power_step_db\":");
  append_json_double(out, m.power_step_db);
  out.append(",\"power_trend\":");
  append_json_string(out, m.power_trend);
  out.append(",\"row_num\":");
  append_json_int(out, row_num);
  out.push_back('}');
}

// WHERE text and parameters of a filter with the node-online condition added when isolating.
std::pair<std::string, Params> with_isolation(const SignalFilterSql& f,
                                              const ingest::SqlFragment* online) {
  std::string where = f.where;
  Params params = f.params;
  // The condition's placeholders follow the filter's in the text, so its parameters are appended
  // last. Its parentheses keep an OR inside it from widening the whole WHERE.
  if (online) {
    where = where.empty() ? online->sql : where + " AND (" + online->sql + ")";
    params.insert(params.end(), online->params.begin(), online->params.end());
  }
  return {where.empty() ? std::string() : " WHERE " + where, std::move(params)};
}

// " Window " selects the window mode; an empty or misspelt mode falls back to the latest sweep.
bool window_mode(const std::string& sweep_mode) { return to_lower(trim(sweep_mode)) == "window"; }

}  // namespace

void stream_active_signals(storage::SignalDatabase& db, const ActiveNowRequest& req,
                           const std::function<void(const Json&)>& on_metadata,
                           const std::function<void(const std::string&)>& on_rows) {
  // Taken once, so that a long stream judges its last row's age against the same moment as its
  // first.
  const double now_ep = req.now_ep ? *req.now_ep : now_epoch();
  const bool window = window_mode(req.sweep_mode);
  const bool mysql = db.is_mysql();

  SignalFilter full;
  full.band = req.band;
  full.state_filter = "RECEIVING";
  full.node_filter = req.node_filter;
  full.active_window_sec = req.active_window_sec;
  full.min_mhz = req.min_mhz;
  full.max_mhz = req.max_mhz;
  full.search = req.search;
  full.sort_by = req.sort_by;
  full.sort_dir = req.sort_dir;
  full.secondary_sort = "power_db";
  full.secondary_dir = "desc";
  full.now_ep = now_ep;
  full.sweep_only = !window;
  // The base filter leaves out band, node, frequency range and search, so the node counts do not
  // shrink with them. If a node has 10 active signals and 3 match the requested band, count gets 3
  // from it while node_counts still shows 10.
  SignalFilter base;
  base.state_filter = "RECEIVING";
  base.active_window_sec = req.active_window_sec;
  base.now_ep = now_ep;
  base.sweep_only = !window;
  const SignalFilterSql full_sql = build_signal_filter_sql(full, mysql);
  const SignalFilterSql base_sql = build_signal_filter_sql(base, mysql);

  // Applied to both filters below, so the total, the rows and the node counts leave out the same
  // offline nodes.
  std::optional<ingest::SqlFragment> online;
  if (!window && ingest::node_isolation_applies(db.node_timeout_sec(), req.include_offline)) {
    online = ingest::node_online_condition("nodes", now_ep, db.node_timeout_sec());
  }
  const auto [full_where, full_params] = with_isolation(full_sql, online ? &*online : nullptr);
  const auto [base_where, base_params] = with_isolation(base_sql, online ? &*online : nullptr);
  const std::string source(window ? kWindowSource : kLatestSweepSource);

  auto lease = db.acquire_conn();
  Connection& conn = *lease;

  Json health = ingest::node_health_map_json(
      ingest::get_node_health_map(conn, db.node_timeout_sec(), now_ep));
  std::int64_t count = 0;
  {
    auto rows = conn.execute("SELECT COUNT(*) AS n" + source + full_where, full_params).rows;
    if (!rows.empty()) count = row_int(rows[0], "n", 0);
  }
  // Both maps are keyed in byte order of the node id, whatever order the backend's collation
  // would give: first the nodes with active signals, then (count 0) the other nodes.
  std::map<std::string, std::int64_t> counted;
  for (const Row& r : conn.execute("SELECT signals.node_id AS node_id, COUNT(*) AS n" + source +
                                       base_where + " GROUP BY signals.node_id",
                                   base_params)
                          .rows) {
    const Value& id = r.get("node_id");
    // A null or empty node id is counted under "node-1". The addition matters because several
    // groups can end up there: 2 rows with an empty id and 5 with "node-1" give 7, where an
    // assignment would keep only one group.
    counted[id.is_text() && !id.text().empty() ? id.text() : "node-1"] += row_int(r, "n", 0);
  }
  std::map<std::string, std::int64_t> sweeps;
  for (const Row& r : conn.execute("SELECT node_id, last_sweep_id FROM nodes").rows) {
    const Value& id = r.get("node_id");
    sweeps[id.is_text() ? id.text() : std::string()] = row_int(r, "last_sweep_id", 0);
  }
  Json node_counts = Json::object();
  for (const auto& [id, n] : counted) node_counts[id] = n;
  // Nodes without a group get an explicit 0, which includes offline nodes that the online
  // condition removed from the counts.
  for (const auto& [id, sweep] : sweeps) {
    if (!counted.contains(id)) node_counts[id] = 0;
  }
  Json node_sweeps = Json::object();
  for (const auto& [id, sweep] : sweeps) node_sweeps[id] = sweep;

  // The trimmed text is only for the metadata, where a blank filter is reported as "ALL"; the SQL
  // filter was given the request's own text.
  std::string node_filter = trim(req.node_filter);
  Json meta = Json::object();
  meta["generated_at"] = epoch_to_iso(now_ep);
  meta["count"] = count;
  meta["unlimited"] = true;
  meta["sweep_mode"] = window ? "window" : "latest_sweep";
  meta["include_offline"] = req.include_offline;
  meta["node_timeout_sec"] = db.node_timeout_sec();
  meta["active_window_sec"] = req.active_window_sec;
  meta["node_filter"] = node_filter.empty() ? "ALL" : node_filter;
  meta["band"] = req.band;
  meta["sort_by"] = req.sort_by;
  // The direction is the one the filter builder settled on, whereas sort_by repeats the request as
  // it came.
  meta["sort_dir"] = full_sql.primary_dir;
  meta["node_counts"] = std::move(node_counts);
  meta["node_sweeps"] = std::move(node_sweeps);
  meta["node_health"] = std::move(health);
  on_metadata(meta);

  const std::string sql =
      "SELECT " + select_list() + source + full_where + " ORDER BY " + full_sql.order_by;
  // Runs on across chunks and serves as both the row number and the comma test. With 2500 rows in
  // chunks of 2000, the second chunk starts at 2000, so its block begins with a comma and its
  // first row gets row_num 2001.
  std::int64_t row_num = 0;
  std::string block;
  conn.for_each_chunk(sql, full_params, STREAM_CHUNK_ROWS, [&](std::vector<Row>& rows) {
    // The buffer is reused between chunks, so on_rows must copy the text if it needs it after
    // returning.
    block.clear();
    for (const Row& r : rows) {
      if (row_num > 0) block.push_back(',');
      append_row(block, r, now_ep, req.active_window_sec, ++row_num);
    }
    if (!block.empty()) on_rows(block);
    return true;
  });
}

// Uses the same join and online condition as the stream's latest-sweep mode with no further
// filters, so for the same data and reference time it matches the metadata count of an unfiltered
// request.
std::int64_t count_active_sweep_signals(storage::SignalDatabase& db, double active_window_sec,
                                        bool include_offline) {
  const double now_ep = now_epoch();
  SignalFilter f;
  f.state_filter = "RECEIVING";
  f.active_window_sec = active_window_sec;
  f.now_ep = now_ep;
  f.sweep_only = true;
  const SignalFilterSql filter = build_signal_filter_sql(f, db.is_mysql());
  std::optional<ingest::SqlFragment> online;
  if (ingest::node_isolation_applies(db.node_timeout_sec(), include_offline)) {
    online = ingest::node_online_condition("nodes", now_ep, db.node_timeout_sec());
  }
  auto [where, params] = with_isolation(filter, online ? &*online : nullptr);
  return db.with_conn([&](Connection& conn) {
    auto rows =
        conn.execute("SELECT COUNT(*) AS n" + std::string(kLatestSweepSource) + where, params).rows;
    return rows.empty() ? std::int64_t{0} : row_int(rows[0], "n", 0);
  });
}

}  // namespace quellor::analytics
