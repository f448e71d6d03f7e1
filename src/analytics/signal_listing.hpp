// The general read path over `signals`: the bounded listing document of GET /api/signals and
// the block-by-block row source of the exports. Both enrich each selected row the same way:
// the reception metrics at the request's reference time and window, the 1-based row number,
// and the power deltas against the whole-table averages (overall, per band, per node).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/signal_filters.hpp"
#include "common/json.hpp"
#include "ingest/reception.hpp"
#include "storage/connection.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {

// AVG(power_db) over the whole `signals` table: overall (0.0 when the table is empty), per band
// and per node (a NULL group average replaced by the overall one).
struct PowerAverages {
  double all = 0.0;
  std::map<std::string, double, std::less<>> by_band;
  std::map<std::string, double, std::less<>> by_node;
  std::optional<double> null_band;  // the group of rows whose band is NULL
  std::optional<double> null_node;  // the group of rows whose node_id is NULL

  // The average of the row's group; the overall average when the group has no entry.
  double band_average(const storage::Value& band) const;
  double node_average(const storage::Value& node) const;
};

// Reads the three kinds of averages on `conn` (three statements, no lock). Errors pass on.
PowerAverages read_power_averages(storage::Connection& conn);

// One selected `signals` row with its derived figures.
struct ListingRow {
  storage::Row row;  // every stored column, in select order
  ingest::ReceptionMetrics metrics;
  std::int64_t row_num = 0;
  double delta_vs_band_db = 0.0;
  double delta_vs_node_db = 0.0;
  double delta_vs_all_db = 0.0;

  // The listing row object: the stored columns, the reception metrics (reception_state,
  // age_sec, pass_duration_sec, delta_from_peak_db, delta_from_avg_db, power_step_db,
  // power_trend), row_num, delta_vs_band_db, delta_vs_node_db, delta_vs_all_db.
  Json to_json() const;
  // Appends the same object as compact JSON; the bytes equal dump_json(to_json()).
  void append_json(std::string& out) const;
};

// Enriches one row: reception metrics at `now_ep` with `active_window_sec`, and the deltas of
// its power (NULL read as -85.0) against `averages`, rounded to 2 decimals.
ListingRow make_listing_row(storage::Row row, std::int64_t row_num, const PowerAverages& averages,
                            double now_ep, double active_window_sec);

// A database value as JSON (NULL, integer, double or text).
Json value_json(const storage::Value& value);

// Compact JSON writers with dump_json's exact output (ASCII escapes, invalid UTF-8 replaced,
// doubles in shortest round-trip form with ".0" on integral values, non-finite as null).
void append_json_text(std::string& out, std::string_view text);
void append_json_double(std::string& out, double value);
void append_json_value(std::string& out, const storage::Value& value);

struct ListingQuery {
  SignalFilter filter;           // now_ep and sweep_only are ignored: the listing reads at "now"
  std::int64_t limit = 5000;     // 0 or less: unlimited
  bool include_grouped = false;  // build signals_by_node whatever the row count
};

// The listing document (keys in this order): count, unlimited, sort_by (as sent), sort_dir
// (applied), secondary_sort (as sent), node_filter (trimmed, "ALL" when empty),
// active_window_sec, avg_all_db, signals, signals_by_node (node id, "node-1" for an empty one,
// -> rows in listing order; built when asked or when at most STREAM_CHUNK_ROWS rows were
// selected, else {}), nodes (every `nodes` row, ascending node id in byte order). One pooled
// connection, no write lock; database errors pass on.
Json query_signals(storage::SignalDatabase& db, const ListingQuery& query);

// Receives one block of enriched rows (at most STREAM_CHUNK_ROWS). May modify or move from it.
using ListingBlockFn = std::function<void(std::vector<ListingRow>& block)>;

// Streams the rows the filter selects, enriched as in the listing (row_num counting across
// blocks), to `on_block` block by block while holding one pooled connection from the first
// statement to the last block. With filter.sweep_only and a RECEIVING state the rows come from
// `nodes` INNER JOIN `signals` on the node and its latest sweep number. `limit` > 0 adds a
// LIMIT. No offline-node isolation is applied. An exception thrown by `on_block` (a client that
// went away) ends the read cleanly, returns the connection to the pool unharmed and is then
// passed on; database errors pass on under the pool's error rules.
void iter_filtered_signals_stream(storage::SignalDatabase& db, const SignalFilter& filter,
                                  std::int64_t limit, const ListingBlockFn& on_block);

}  // namespace quellor::analytics
