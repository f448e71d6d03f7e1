// Per-node history backfill: builds node_history_snapshots and node_match_hit_history rows for
// snapshots stored before those tables existed, from their signal_history_archive rows.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/rounding.hpp"
#include "common/text.hpp"
#include "common/constants.hpp"
#include "storage/schema.hpp"

namespace quellor::storage {
namespace {

// Rebuilds per-node and per-node-and-tag totals of stored snapshots from their archived signal
// rows. The entry point selects the snapshots that still lack node rows; for each, the archive is
// read in chunks into two maps of running sums, and each map entry then becomes one inserted row.
// Averages are formed only at that last step. The node rows also mark a snapshot as done, so they
// and the tag rows belong in one transaction, which the caller provides.
double round2(double x) { return round_to(x, 2); }

// Sums over one group of archive rows.
struct Group {
  std::int64_t rows = 0;
  std::int64_t hits = 0;
  double power_sum = 0.0;
  // Empty until the first row: a start value of 0 would win against negative levels such as -85.
  std::optional<double> peak;

  void add(std::int64_t h, double power, double peak_value) {
    ++rows;
    hits += h;
    // Each row weighs the same whatever its hits: -80 with 9 hits and -60 with 1 hit average to
    // -70, not -78.
    power_sum += power;
    peak = peak ? std::max(*peak, peak_value) : peak_value;
  }
  // A group without rows gives an empty Value instead of dividing by zero, as for a node that has
  // no receiving rows.
  Value avg() const {
    return rows ? Value(round2(power_sum / static_cast<double>(rows))) : Value();
  }
  Value max_peak() const { return peak ? Value(round2(*peak)) : Value(); }
};

// Splits hits by band label. A label that equals none of the three adds nothing, so the three sums
// can be less than the group's hits.
struct BandHits {
  std::int64_t low = 0, mid = 0, high = 0;
  void add(const std::string& band, std::int64_t hits) {
    if (band == BAND_1_1000)
      low += hits;
    else if (band == BAND_1000_2000)
      mid += hits;
    else if (band == BAND_2000_6000)
      high += hits;
  }
};

// Each archive row enters `all` and exactly one of `receiving` and `passed`, so the row and hit
// counts of those two add up to those of `all`.
struct NodeStats {
  Group all, receiving, passed;
  BandHits bands;
};

// Here receiving and passed count rows, not hits; the tag table has no hit columns per state.
struct TagStats {
  Group all;
  std::int64_t receiving = 0, passed = 0;
  BandHits bands;
};

// Empty text, NULL and other types give the fallback; a number is used in its printed form, so a
// numeric id still forms its own group.
std::string text_or(const Value& v, const char* fallback) {
  if (v.is_text() && !v.text().empty()) return v.text();
  if (v.is_int() || v.is_double()) {
    std::string s = v.debug_string();
    if (!s.empty()) return s;
  }
  return fallback;
}

// Values are bound by position, so the list built in backfill_snapshot must keep this column
// order.
constexpr const char* kInsertNode =
    "INSERT INTO node_history_snapshots (snapshot_id, node_id, total_signals, receiving_count, "
    "passed_count, total_hits, receiving_hits, passed_hits, avg_power_db, "
    "receiving_avg_power_db, passed_avg_power_db, peak_power_db, receiving_peak_power_db, "
    "passed_peak_power_db, avg_snr_db, avg_pass_duration_sec, rising_count, lowering_count, "
    "steady_count, band_1_1000_hits, band_1000_2000_hits, band_2000_6000_hits, recorded_epoch) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kInsertNodeTag =
    "INSERT INTO node_match_hit_history (snapshot_id, node_id, match_tag, signal_count, "
    "total_hits, receiving_count, passed_count, avg_power_db, peak_power_db, band_1_1000_hits, "
    "band_1000_2000_hits, band_2000_6000_hits, recorded_epoch) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Aggregates and inserts the per-node rows of one snapshot. Returns false when the snapshot
// has no archive rows.
bool backfill_snapshot(Connection& conn, std::int64_t snapshot_id, const Value& created_epoch) {
  // Memory grows with the number of distinct nodes and tags, not with the archive rows, which pass
  // through in chunks.
  std::map<std::string, NodeStats> nodes;
  std::map<std::pair<std::string, std::string>, TagStats> tags;
  conn.for_each_chunk(
      "SELECT node_id, match_tag, reception_state, hits, power_db, peak_power_db, band "
      "FROM signal_history_archive WHERE snapshot_id = ? ORDER BY id",
      {snapshot_id}, kDefaultChunkRows, [&](std::vector<Row>& rows) {
        for (const Row& r : rows) {
          const std::string node = text_or(r.get("node_id"), "node-1");
          const std::string tag = text_or(r.get("match_tag"), "NEW");
          const Value& state = r.get("reception_state");
          const bool receiving = state.is_text() && to_lower(state.text()) == "receiving";
          // A missing, zero or negative count becomes 1: an archived row stands for at least one
          // hit.
          const std::int64_t hits = std::max<std::int64_t>(1, r.get("hits").as_int().value_or(1));
          const double power = r.get("power_db").as_double().value_or(-85.0);
          // The peak falls back to the row's own power, so a row with neither value enters both
          // sums as -85.
          const double peak = r.get("peak_power_db").as_double().value_or(power);
          const Value& band_value = r.get("band");
          const std::string band = band_value.is_text() ? band_value.text() : std::string();

          NodeStats& n = nodes[node];
          n.all.add(hits, power, peak);
          (receiving ? n.receiving : n.passed).add(hits, power, peak);
          n.bands.add(band, hits);

          TagStats& t = tags[{node, tag}];
          t.all.add(hits, power, peak);
          (receiving ? t.receiving : t.passed) += 1;
          t.bands.add(band, hits);
        }
      });
  if (nodes.empty()) return false;

  std::vector<Params> node_rows;
  for (const auto& [node, s] : nodes) {
    // The archive query reads no SNR, pass duration or trend. The first two are stored as empty
    // values, rising and lowering as 0, and every row counts as steady, so the three trend counts
    // still add up to total_signals.
    node_rows.push_back({snapshot_id,
                         node,
                         s.all.rows,
                         s.receiving.rows,
                         s.passed.rows,
                         s.all.hits,
                         s.receiving.hits,
                         s.passed.hits,
                         s.all.avg(),
                         s.receiving.avg(),
                         s.passed.avg(),
                         s.all.max_peak(),
                         s.receiving.max_peak(),
                         s.passed.max_peak(),
                         Value(),
                         Value(),
                         0,
                         0,
                         s.all.rows,
                         s.bands.low,
                         s.bands.mid,
                         s.bands.high,
                         created_epoch});
  }
  conn.execute_many(kInsertNode, node_rows);

  std::vector<Params> tag_rows;
  for (const auto& [key, t] : tags) {
    tag_rows.push_back({snapshot_id, key.first, key.second, t.all.rows, t.all.hits, t.receiving,
                        t.passed, t.all.avg(), t.all.max_peak(), t.bands.low, t.bands.mid,
                        t.bands.high, created_epoch});
  }
  conn.execute_many(kInsertNodeTag, tag_rows);
  return true;
}

}  // namespace

// The join drops archive rows whose snapshot is gone and supplies the snapshot's own time as
// recorded_epoch. The list is complete before the first insert, and a snapshot filled once fails
// the NOT EXISTS test at the next start.
int backfill_node_history_locked(Connection& conn) {
  const ExecResult pending = conn.execute(
      "SELECT a.snapshot_id AS snapshot_id, h.created_epoch AS created_epoch "
      "FROM (SELECT DISTINCT snapshot_id FROM signal_history_archive) a "
      "JOIN history_snapshots h ON h.id = a.snapshot_id "
      "WHERE NOT EXISTS (SELECT 1 FROM node_history_snapshots n "
      "WHERE n.snapshot_id = a.snapshot_id) "
      "ORDER BY a.snapshot_id");
  int filled = 0;
  for (const Row& row : pending.rows) {
    const auto id = row.get("snapshot_id").as_int();
    if (!id) continue;
    if (backfill_snapshot(conn, *id, row.get("created_epoch"))) ++filled;
  }
  return filled;
}

}  // namespace quellor::storage
