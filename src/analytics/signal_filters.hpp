// The filter and sort builder shared by every read of the `signals` table that a client can
// shape: the listing, the CSV and GeoJSON exports and the active-now stream.
//
// Safety contract: text that comes from a client reaches the SQL text only as one of the fixed
// expressions of ALLOWED_SORT_COLUMNS (looked up by key) or as one of the words ASC / DESC.
// Every other client value (band, node, bounds, search pattern, cutoff, status words) is a
// bound `?` parameter. The builder never executes anything.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/constants.hpp"
#include "storage/value.hpp"

namespace quellor::analytics {

// Sort key as sent by a client -> SQL sort expression. The only way a sort request reaches SQL.
// Plain columns are qualified with `signals.` so that the expressions stay unambiguous in
// statements that join `nodes`.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 24>
    ALLOWED_SORT_COLUMNS = {{
        {"sort_order", "signals.sort_order"},
        {"id", "signals.id"},
        {"freq_mhz", "signals.freq_mhz"},
        {"band",
         "CASE signals.band WHEN '1-1000 MHz' THEN 1 WHEN '1000-2000 MHz' THEN 2 "
         "WHEN '2000-6000 MHz' THEN 3 ELSE 4 END"},
        {"subband", "signals.freq_mhz"},
        {"power_db", "signals.power_db"},
        {"avg_power_db", "signals.avg_power_db"},
        {"peak_power_db", "signals.peak_power_db"},
        {"min_power_db", "signals.min_power_db"},
        {"snr_db", "signals.snr_db"},
        {"bandwidth_khz", "signals.bandwidth_khz"},
        {"hits", "signals.hits"},
        {"match_tag", "signals.match_tag"},
        {"signal_type", "signals.signal_type"},
        {"match_ref", "signals.match_ref"},
        {"match_sim", "signals.match_sim"},
        {"rf_diag", "signals.rf_diag"},
        {"status", "signals.status"},
        {"node_id", "signals.node_id"},
        {"lat", "signals.lat"},
        {"lon", "signals.lon"},
        {"alt", "signals.alt"},
        {"last_seen", "signals.last_seen_epoch"},
        {"first_seen", "signals.first_seen_epoch"},
    }};

// The SQL expression of a whitelisted sort key (exact spelling), or nullopt.
std::optional<std::string_view> sort_expression(std::string_view key);

// What a client asked for. Texts are taken as sent; the builder trims and folds case itself.
struct SignalFilter {
  std::string band = "ALL";          // "1-1000", "1000-2000", "2000-6000" (with or without " MHz")
  std::string state_filter = "ALL";  // "RECEIVING", "PASSED", anything else: no state condition
  std::string node_filter = "ALL";   // a node id; "", "ALL" and "ALL_SEPARATED": every node
  double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC;
  std::optional<double> min_mhz;
  std::optional<double> max_mhz;
  std::string search;  // free text, matched with LIKE '%text%' (wildcards in it stay active)
  std::string sort_by = "freq_mhz";
  std::string sort_dir = "asc";
  std::string secondary_sort = "power_db";
  std::string secondary_dir = "desc";
  std::optional<double> now_ep;  // reference time; the current time when absent
  // Latest-sweep mode: RECEIVING means "not faded" without the time condition (the caller
  // selects the latest sweep's signals by a join).
  bool sweep_only = false;
};

// The built pieces. `where` and `order_by` carry no keyword; `params` are the values of the
// `?` placeholders of `where` in order (ORDER BY has none). A caller may append conditions of
// its own after `where` (joined with AND) and their parameters after `params`.
struct SignalFilterSql {
  std::string where;        // conditions joined with " AND ", "" when there is none
  std::string order_by;     // primary, secondary, then signals.id ASC
  storage::Params params;   // bound values of `where`, in placeholder order
  std::string primary_dir;  // "asc" or "desc"
  double now_ep = 0.0;      // the reference time used (epoch seconds)

  // " WHERE <where>" or "" / " ORDER BY <order_by>", ready to append to a SELECT.
  std::string where_clause() const { return where.empty() ? std::string() : " WHERE " + where; }
  std::string order_clause() const { return " ORDER BY " + order_by; }
};

// Builds the conditions, in this order: band; state (RECEIVING: status not faded, and without
// sweep_only also last_seen_epoch >= cutoff; PASSED: status faded or last_seen_epoch < cutoff,
// with cutoff = reference time - max(1, window) for a positive window, else 0); node (exact
// match: byte for byte on both backends, the MySQL tables having a binary collation);
// frequency bounds; search (eight LIKE tests on text columns and on the frequency as text;
// the case of ASCII letters is ignored on both backends, on MySQL that of other letters too;
// accents and emoji are never folded). Status words are compared upper-cased and a NULL
// status counts as present, as the reception state reads them. Text sort keys order by bytes
// (code points) on both backends. `mysql` selects the backend's cast of the frequency to text
// and its case-folding of the search. Pure and thread-safe.
SignalFilterSql build_signal_filter_sql(const SignalFilter& filter, bool mysql);

}  // namespace quellor::analytics
