// Match hits versus past: the live `signals` table against a past baseline from the history
// snapshots, per match tag (hits and signals now against then, new, gone, rising, lowering or
// steady) and per node (row statistics now, the node's past baseline and the deltas). Serves
// GET /api/history/matches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/baselines.hpp"
#include "analytics/row_stats.hpp"
#include "common/constants.hpp"
#include "common/json.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {

// Snapshots shown in a comparison timeline, and tags given a series in it.
inline constexpr std::size_t MATCH_TIMELINE_SNAPSHOTS = 12;
inline constexpr std::size_t MATCH_TIMELINE_SERIES = 12;
// Characters of a snapshot label kept in a timeline label.
inline constexpr std::size_t MATCH_TIMELINE_LABEL_CHARS = 14;
inline constexpr std::string_view MATCH_TIMELINE_NOW_LABEL = "NOW (Live)";

// Node scopes that mean every node.
inline constexpr std::string_view NODE_SCOPE_ALL = "ALL";
inline constexpr std::string_view NODE_SCOPE_ALL_SEPARATED = "ALL_SEPARATED";

// The live figures of one match tag within one scope (all nodes, or one node).
struct TagCurrent {
  std::int64_t signal_count = 0;
  std::int64_t total_hits = 0;  // hits absent or below 1 count as 1
  std::int64_t receiving_count = 0;
  std::int64_t passed_count = 0;
  double power_sum = 0.0;   // power absent read as -85.0
  double peak_power = 0.0;  // largest peak (absent read as the row's power); valid when counted

  void add(const RowStatsInput& row);
};

// Tag -> live figures, tags in byte order.
using TagCurrentMap = std::map<std::string, TagCurrent, std::less<>>;

// The part of a `match_hit_history` / `node_match_hit_history` row a comparison reads.
struct TagHistoryRow {
  std::int64_t snapshot_id = 0;
  std::string match_tag;          // empty or NULL read as "NEW"
  std::int64_t total_hits = 0;    // NULL read as 0
  std::int64_t signal_count = 0;  // NULL read as 0
  std::optional<double> avg_power_db;
};

// A stored snapshot as a timeline shows it.
struct SnapshotRef {
  std::int64_t id = 0;
  std::string label;
};

// The match comparison block of one scope: `scope_label` names the scope, `current` holds its
// live tags, `history` its tag history rows in reading order (ascending (recorded_epoch,
// snapshot_id); a later row for the same snapshot and tag replaces an earlier one),
// `selection` the requested tags (entries trimmed, empty ones ignored; none or no non-empty
// entry means every tag), `baseline` the resolved baseline and `snapshots` every stored
// snapshot in ascending order (for the timeline). Keys: node_id, available_matches,
// selected_matches, comparison (rows sorted by current + past hits descending, then tag),
// totals, timeline (the last 12 snapshots and "NOW (Live)"; series of the first 12 rows). Pure.
Json build_match_comparison_block(std::string_view scope_label, const TagCurrentMap& current,
                                  const std::vector<TagHistoryRow>& history,
                                  const std::optional<std::vector<std::string>>& selection,
                                  const ResolvedBaseline& baseline,
                                  const std::vector<SnapshotRef>& snapshots);

struct MatchComparisonRequest {
  std::optional<std::vector<std::string>> selected_matches;  // none: every tag
  std::string compare_mode = std::string(BASELINE_PREVIOUS);
  std::optional<std::int64_t> snapshot_id;
  double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC;  // used as given, no floor
  std::string node_id = std::string(NODE_SCOPE_ALL);     // trimmed; "" means "ALL"
  std::optional<double> now_ep;                          // reference time; now when absent
};

// The match comparison document. Streams every `signals` row in blocks of STREAM_CHUNK_ROWS on
// one pooled connection (no write lock, so ingests may commit meanwhile), classifying each row
// once against the single reference time; only per-node and per-tag sums stay in memory. Then,
// on the same connection, reads the node ids of `nodes`, every `history_snapshots` row and the
// three history tables. Keys in order: generated_at, node_id, available_nodes, node_overviews,
// per_node_details, compare_mode, baseline_snapshot_id, baseline_label, available_matches,
// selected_matches, comparison, totals, timeline, snapshots (newest first). Throws what the
// pool and the connection throw.
Json compute_match_hits_comparison(storage::SignalDatabase& db, const MatchComparisonRequest& req);

}  // namespace quellor::analytics
