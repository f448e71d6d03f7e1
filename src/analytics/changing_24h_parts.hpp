// Internal pieces of the most-changing view: the per-signal entry and the node-hour record, the
// database reads that fill them (the hourly event rollup, the archive and current-row
// fallbacks, the shortlist refinement) and the ranking. Used by changing_24h*.cpp only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analytics/changing_24h.hpp"
#include "analytics/gone_window.hpp"
#include "storage/connection.hpp"

namespace quellor::analytics::changing {

enum class Source { Event, Archive, Live };

// One hour of one signal: the summed counted changes and the extremes (null when none).
struct HourCell {
  int hour = 0;
  double total = 0.0;
  std::optional<double> low;
  std::optional<double> high;
};

// One signal (node id, frequency bucket) in the window.
struct Entry {
  std::string node_id;
  double freq_mhz = 0.0;
  std::int64_t freq_bucket = 0;
  std::string band;
  std::string subband;
  std::string match_tag;
  std::int64_t hits = 1;
  std::int64_t change_events = 0;
  double total_abs_delta_db = 0.0;
  double max_abs_delta_db = 0.0;
  std::int64_t rising_events = 0;
  std::int64_t lowering_events = 0;
  double start_power_db = 0.0;
  double latest_power_db = 0.0;
  double min_power_db = 0.0;
  double max_power_db = 0.0;
  double min_power_ep = 0.0;
  double max_power_ep = 0.0;
  double last_step_db = 0.0;
  double first_change_ep = 0.0;
  double last_change_ep = 0.0;
  std::string last_seen_text;   // current-row entries: the row's last_seen text
  std::vector<HourCell> hours;  // ascending hours; only the hours that have data
  Source source = Source::Event;

  // max(0, highest - lowest) rounded to 2 decimals.
  double swing() const;
};

// One hour of one node, summed over its signals.
struct NodeHour {
  std::int64_t events = 0;
  double total_abs_delta_db = 0.0;
  double max_abs_delta_db = 0.0;
  std::optional<double> min_power_db;
  std::optional<double> max_power_db;
  double min_power_ep = 0.0;
  double max_power_ep = 0.0;
  double max_signal_swing_db = 0.0;
  std::int64_t rising = 0;
  std::int64_t lowering = 0;

  // Takes `low` at `low_ep` when below the current low (or the first), likewise `high`.
  void offer_extremes(double low, double low_ep, double high, double high_ep);
};

struct NodeData {
  std::vector<Entry> entries;
  std::array<NodeHour, 24> hours{};
};

// Everything gathered for one window.
struct Gathered {
  std::set<std::string> known_nodes;
  std::map<std::string, NodeData> nodes;
  std::set<std::pair<std::string, std::int64_t>> keys;  // (node id, bucket) of every entry
};

// The epoch range [hour_start, hour_end) of hour `h` (0..23) of the window; the last hour runs to
// the window's end.
inline double hour_start(const GoneWindow& w, int h) { return w.start_epoch + 3600.0 * h; }
inline double hour_end(const GoneWindow& w, int h) {
  return h == 23 ? w.end_epoch : hour_start(w, h) + 3600.0;
}

// Node and band conditions shared by the reads.
struct Conditions {
  bool mysql = false;
  std::string node;  // "" = every node
  std::string band;  // "" = every band
};

// Known nodes: every nodes row and every distinct node id of the signals rows.
void read_known_nodes(storage::Connection& conn, Gathered& g);

// The change rows of the window grouped per (node, bucket) one hour of the window at a time, so
// that every grouping works on one hour's rows: builds the "event" entries (with their hourly
// cells) and, when at least one entry results, the node-hour records.
void read_event_rollup(storage::Connection& conn, const GoneWindow& w, const Conditions& c,
                       Gathered& g);

// The snapshot archive fallback (after a one-row probe), for keys without an entry.
void read_archive_fallback(storage::Connection& conn, const GoneWindow& w, const Conditions& c,
                           Gathered& g);

// The current-row fallback (signals rows last seen in the window, read in 2,000-row blocks),
// for keys without an entry.
void read_live_fallback(storage::Connection& conn, const GoneWindow& w, const Conditions& c,
                        Gathered& g);

// The ordering tuple of the ranking key `sort_by` (compared descending; the frequency is negated
// so that it sorts ascending last).
std::array<double, 4> rank_tuple(const std::string& sort_by, double swing, double total,
                                 double max_abs, double events, double freq);

// Sorts entries by the ranking key `sort_by` (all descending, frequency ascending last).
void rank_entries(std::vector<Entry>& entries, const std::string& sort_by);

// Refines the "event" entries among `entries` (one node's shortlist) with the moments of their
// extremes and their first and last powers, kChangingDetailBatch buckets per query.
void refine_shortlist(storage::Connection& conn, const GoneWindow& w, const std::string& node_id,
                      std::vector<Entry*>& shortlist);

// Builds the response document from the ranked, refined data.
Json build_document(const GoneWindow& w, const ChangingQuery& q, Gathered& g);

}  // namespace quellor::analytics::changing
