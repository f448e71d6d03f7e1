// Past baselines: which stored history snapshot (or which aggregate over all of them) the live
// figures are compared with, a node's figures in that baseline, and the node's deltas against
// it. Pure functions over history rows the caller has already read; the match comparison and
// the comparison analytics both build on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "storage/value.hpp"

namespace quellor::analytics {

// Baseline modes (the `compare_mode` request parameter).
inline constexpr std::string_view BASELINE_PREVIOUS = "previous";
inline constexpr std::string_view BASELINE_SNAPSHOT = "snapshot";
inline constexpr std::string_view BASELINE_PAST_AVG = "past_avg";
inline constexpr std::string_view BASELINE_PAST_MAX = "past_max";

// Label of the baseline when no snapshot is stored.
inline constexpr std::string_view NO_PAST_DATA_LABEL = "No Past Data Stored Yet";

// The baseline a request resolved to.
struct ResolvedBaseline {
  std::string mode = std::string(BASELINE_PREVIOUS);  // one of the four BASELINE_* words
  std::optional<std::int64_t> snapshot_id;  // the baseline snapshot; none for past_avg/past_max
  std::string label = std::string(NO_PAST_DATA_LABEL);
};

// Resolves `compare_mode` (compared exactly) against `snapshots`, the `history_snapshots` rows
// in ascending order of (created_epoch, id); only their `id` and `label` columns are read.
//   - no snapshots: previous, no id, "No Past Data Stored Yet";
//   - "snapshot" with an id naming a stored snapshot: that id, "Snapshot #<id> (<label>)";
//   - "past_avg" / "past_max": no id, "All-Past Average (<n> snapshots)" /
//     "All-Past Max (<n> snapshots)";
//   - anything else, including "snapshot" with an absent or unknown id: previous, the last
//     snapshot's id, "Previous: #<id> (<label>)".
// Pure; never throws beyond allocation failure.
ResolvedBaseline resolve_baseline_snapshot(const std::vector<storage::Row>& snapshots,
                                           std::string_view compare_mode,
                                           std::optional<std::int64_t> snapshot_id);

// The fourteen figures of a node past baseline, in their key order after `has_past` and
// `baseline_label`.
inline constexpr std::string_view NODE_PAST_FIGURES[] = {
    "total_signals", "receiving_count",         "passed_count",
    "total_hits",    "receiving_hits",          "passed_hits",
    "avg_power_db",  "receiving_avg_power_db",  "passed_avg_power_db",
    "peak_power_db", "receiving_peak_power_db", "passed_peak_power_db",
    "avg_snr_db",    "avg_pass_duration_sec"};

// {"has_past": false, "baseline_label": label, <the fourteen figures>: null}.
Json empty_node_past_baseline(std::string_view label);

// One node's past baseline from its `node_history_snapshots` rows (`node_rows`, in ascending
// order of (recorded_epoch, snapshot_id); when two rows share a snapshot, the later one counts):
//   - no rows, or previous/snapshot without a baseline id, or no row of the baseline snapshot:
//     the empty baseline;
//   - previous/snapshot: that row's figures, the six counts and hits as integers (NULL -> 0),
//     the power, SNR and duration figures as stored or null;
//   - past_avg/past_max: per figure the mean/maximum of its non-null values over the node's
//     snapshots (null when none), counts and hits rounded to 1 decimal, powers and SNR to 2,
//     duration to 1.
// `has_past` is true in every non-empty case. Keys: has_past, baseline_label, the fourteen
// figures. Pure.
Json compute_node_past_baseline(const std::vector<const storage::Row*>& node_rows,
                                const ResolvedBaseline& baseline);

// A node's deltas against its past baseline: `current`, `receiving` and `passed` are the row
// statistics records of all, receiving and passed rows (RowStatsAccumulator::result()), `past`
// is compute_node_past_baseline()'s record. Each delta is current minus past, null when either
// is null, rounded (counts and hits and duration to 1 decimal, powers and SNR to 2); each trend
// is classify_delta_trend of its delta (threshold 0.01 for counts and hits, 0.05 for powers).
// hits_pct_change: 100 * (current - past) / past hits when the past hits are above 0, 100.0
// when the baseline has past data and the current hits are above 0, else null. Pure.
Json compute_node_vs_past(const Json& current, const Json& receiving, const Json& passed,
                          const Json& past);

}  // namespace quellor::analytics
