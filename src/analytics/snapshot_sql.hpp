// Statement texts of the history snapshots: the four grouped aggregate queries over `signals`,
// the ranged archive copy, and the inserts and reads of the five history tables. One text per
// statement serves SQLite and MySQL/MariaDB alike; every value travels as a `?` bind.
//
// The fallbacks every statement applies to a signal row, in SQL:
//   receiving   status upper-cased (NULL -> 'ACTIVE') is not a faded status word, and
//               last_seen_epoch (NULL -> 0) is at least the bound cutoff
//   hits        NULL or below 1 -> 1
//   match_tag   NULL or '' -> 'NEW';  node_id NULL or '' -> 'node-1'
//   power       power_db NULL -> -85.0; peak and running average NULL -> the power
//   SNR         NULL -> 0.0
//   pass time   last_seen_epoch - first_seen_epoch when positive, else 0
//   power step  power - prev_power_db (NULL -> the power)
// Means and extremes come back unrounded; the caller rounds them (both backends alike).
#pragma once

#include <string>

namespace quellor::analytics::snapshot_sql {

// Result columns of the header, per-tag and per-node-and-tag queries: `n`, `receiving_n`, `hits`,
// `avg_power`, `peak_power`, `band1_hits`, `band2_hits`, `band3_hits`, the grouped ones led by
// their keys `node_id` and/or `match_tag`. The per-node query returns one row per node and
// reception class: `node_id`, `recv` (1 receiving, 0 passed), `n`, `hits`, `sum_power`,
// `peak_power`, `sum_snr`, `sum_pass_duration`, `rising_n`, `lowering_n` (power step above
// TREND_EPSILON / below its negative) and the three band hit sums; the caller merges a node's
// two rows (grouping by the class evaluates the receiving test once per row instead of once per
// column that needs it). Each query takes one bind: the receiving cutoff in epoch seconds. Sums
// over no rows are NULL (the header query over an empty table gives n = 0 and NULL elsewhere).
const std::string& header_totals();
const std::string& totals_by_tag();
const std::string& totals_by_node();
const std::string& totals_by_node_and_tag();

// Copies the signal rows with ids in [lo, hi] into signal_history_archive, inside the database.
// Binds: snapshot id, receiving cutoff, recorded epoch, lo, hi.
const std::string& archive_id_range();

// Smallest and largest signal id: columns `lo`, `hi` (NULL on an empty table).
extern const char* const kIdBounds;

// Inserts; the header's id is the statement's lastrowid.
extern const char* const kInsertHeader;      // 13 binds, history_snapshots column order
extern const char* const kInsertTag;         // 12 binds, match_hit_history column order
extern const char* const kInsertNode;        // 23 binds, node_history_snapshots column order
extern const char* const kInsertNodeTag;     // 13 binds, node_match_hit_history column order
extern const char* const kInsertArchiveRow;  // 12 binds, signal_history_archive column order

// Every header column, newest first (created_epoch, then id, descending). Bind: the limit.
extern const char* const kListSnapshots;

}  // namespace quellor::analytics::snapshot_sql
