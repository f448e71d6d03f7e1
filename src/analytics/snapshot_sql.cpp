// Statement texts of the history snapshots, built once from the shared constants (faded status
// words, band labels, the trend threshold) so that they cannot drift from the rest of the server.
#include "analytics/snapshot_sql.hpp"

#include <fmt/format.h>

#include "common/constants.hpp"
#include "ingest/reception.hpp"
#include "ingest/status_words.hpp"

namespace quellor::analytics::snapshot_sql {
namespace {

// "'PASSED', 'INACTIVE', ..." as SQL literals (constant words, no quotes inside).
std::string faded_literals() {
  std::string out;
  for (std::string_view word : ingest::FADED_STATUSES) {
    // The separator goes before every word but the first, so the list has no trailing comma and
    // can be placed directly inside NOT IN (...).
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", word);
  }
  return out;
}

// A double literal that both engines read as a binary floating-point value ("0.05e0"; a plain
// 0.05 would be a DECIMAL on MySQL).
std::string real_literal(double v) { return fmt::format("{}e0", v); }

// The per-row values every aggregate reads, as a derived table `s`. One bind: the cutoff.
std::string row_source() {
  // Used four times below, so a row without power takes the same substitute as its power, as its
  // peak if that is missing too, and on both sides of the step.
  const std::string power =
      fmt::format("COALESCE(power_db, {})", real_literal(ingest::MISSING_POWER_DB));
  // NULLs are settled here so the outer sums need no checks. A NULL status reads as active and a
  // NULL last_seen_epoch as 0. Hits that are NULL or below 1 count as 1. If either epoch is NULL
  // the duration comparison is not true, so ELSE gives 0, as it does for reversed times. A missing
  // previous power gives step 0, which is steady; -60 after -63 gives 3. The inner aliases
  // match_tag and node_id hide the raw columns, so the outer queries group by the filled-in
  // values.
  return fmt::format(
      "FROM (SELECT "
      "CASE WHEN UPPER(COALESCE(status, 'ACTIVE')) NOT IN ({faded}) "
      "AND COALESCE(last_seen_epoch, 0) >= ? THEN 1 ELSE 0 END AS recv, "
      "CASE WHEN hits IS NULL OR hits < 1 THEN 1 ELSE hits END AS h, "
      "{power} AS p, "
      "COALESCE(peak_power_db, {power}) AS pk, "
      "COALESCE(snr_db, 0e0) AS snr, "
      "CASE WHEN last_seen_epoch - first_seen_epoch > 0 "
      "THEN last_seen_epoch - first_seen_epoch ELSE 0e0 END AS dur, "
      "{power} - COALESCE(prev_power_db, {power}) AS step, "
      "band, "
      "COALESCE(NULLIF(match_tag, ''), 'NEW') AS match_tag, "
      "COALESCE(NULLIF(node_id, ''), 'node-1') AS node_id "
      "FROM signals) AS s",
      fmt::arg("faded", faded_literals()), fmt::arg("power", power));
}

// Count, receiving count, hits, mean power, peak and the three band hit sums.
std::string basic_columns() {
  // The aliases are the names read_group looks up, so the two must change together. A row with a
  // NULL or other band falls to ELSE in all three band sums but still counts in n and hits.
  return fmt::format(
      "COUNT(*) AS n, SUM(recv) AS receiving_n, SUM(h) AS hits, AVG(p) AS avg_power, "
      "MAX(pk) AS peak_power, "
      "SUM(CASE WHEN band = '{}' THEN h ELSE 0 END) AS band1_hits, "
      "SUM(CASE WHEN band = '{}' THEN h ELSE 0 END) AS band2_hits, "
      "SUM(CASE WHEN band = '{}' THEN h ELSE 0 END) AS band3_hits",
      BAND_1_1000, BAND_1000_2000, BAND_2000_6000);
}

// The per-node sums of one reception class (`recv` is the group's second key): plain sums, so that
// no per-row expression is evaluated more than once.
std::string node_class_columns() {
  // Both step tests are strict, so a step exactly equal to the threshold is neither rising nor
  // lowering and ends up in steady(), which subtracts both counts from the total. The aliases are
  // read by NodeClassSums, and merge_node_classes divides the sums by the node's full row count.
  return fmt::format(
      "COUNT(*) AS n, SUM(h) AS hits, SUM(p) AS sum_power, MAX(pk) AS peak_power, "
      "SUM(snr) AS sum_snr, SUM(dur) AS sum_pass_duration, "
      "SUM(CASE WHEN step > {eps} THEN 1 ELSE 0 END) AS rising_n, "
      "SUM(CASE WHEN step < -{eps} THEN 1 ELSE 0 END) AS lowering_n, "
      "SUM(CASE WHEN band = '{b1}' THEN h ELSE 0 END) AS band1_hits, "
      "SUM(CASE WHEN band = '{b2}' THEN h ELSE 0 END) AS band2_hits, "
      "SUM(CASE WHEN band = '{b3}' THEN h ELSE 0 END) AS band3_hits",
      fmt::arg("eps", real_literal(TREND_EPSILON)), fmt::arg("b1", BAND_1_1000),
      fmt::arg("b2", BAND_1000_2000), fmt::arg("b3", BAND_2000_6000));
}

}  // namespace

const std::string& header_totals() {
  // A function-local static is built on the first call, with initialization that is thread-safe in
  // C++, and the returned reference stays valid until the program exits.
  static const std::string sql = "SELECT " + basic_columns() + " " + row_source();
  return sql;
}

const std::string& totals_by_tag() {
  // Rows whose tag is NULL, empty or literally 'NEW' form one group, because row_source has
  // already mapped them to the same text.
  static const std::string sql =
      "SELECT match_tag, " + basic_columns() + " " + row_source() + " GROUP BY match_tag";
  return sql;
}

const std::string& totals_by_node() {
  // Gives one or two rows per node, depending on whether it has rows with recv 1, with recv 0 or
  // both. merge_node_classes joins them again.
  static const std::string sql = "SELECT node_id, recv, " + node_class_columns() + " " +
                                 row_source() + " GROUP BY node_id, recv";
  return sql;
}

const std::string& totals_by_node_and_tag() {
  // Only pairs that occur in the table produce a row; a tag never seen on a node has no zero
  // entry.
  static const std::string sql = "SELECT node_id, match_tag, " + basic_columns() + " " +
                                 row_source() + " GROUP BY node_id, match_tag";
  return sql;
}

const std::string& archive_id_range() {
  static const std::string sql = [] {
    const std::string power =
        fmt::format("COALESCE(power_db, {})", real_literal(ingest::MISSING_POWER_DB));
    // Binds in order: snapshot id, cutoff, recorded epoch, lowest id, highest id. BETWEEN includes
    // both ends, so successive ranges must not share an id: 1 to 1000 is followed by 1001 to 2000,
    // or row 1000 is archived twice. The reception CASE and the defaults repeat those in
    // row_source; if one changes alone, archived states no longer agree with the snapshot's
    // counts.
    return fmt::format(
        "INSERT INTO signal_history_archive (snapshot_id, freq_mhz, band, subband, match_tag, "
        "hits, power_db, avg_power_db, peak_power_db, reception_state, node_id, recorded_epoch) "
        "SELECT ?, COALESCE(freq_mhz, 0e0), COALESCE(band, '{other}'), COALESCE(subband, ''), "
        "COALESCE(NULLIF(match_tag, ''), 'NEW'), "
        "CASE WHEN hits IS NULL OR hits < 1 THEN 1 ELSE hits END, "
        "{power}, COALESCE(avg_power_db, {power}), COALESCE(peak_power_db, {power}), "
        "CASE WHEN UPPER(COALESCE(status, 'ACTIVE')) NOT IN ({faded}) "
        "AND COALESCE(last_seen_epoch, 0) >= ? THEN '{receiving}' ELSE '{passed}' END, "
        "COALESCE(NULLIF(node_id, ''), 'node-1'), ? "
        "FROM signals WHERE id BETWEEN ? AND ?",
        fmt::arg("other", BAND_OTHER), fmt::arg("power", power),
        fmt::arg("faded", faded_literals()), fmt::arg("receiving", ingest::RECEPTION_RECEIVING),
        fmt::arg("passed", ingest::RECEPTION_PASSED));
  }();
  return sql;
}

// An empty table still returns one row, with both bounds NULL. Ids may have gaps, so hi - lo + 1
// is an upper limit on the rows, not their number.
const char* const kIdBounds = "SELECT MIN(id) AS lo, MAX(id) AS hi FROM signals";

// Takes 13 values. The id is not among them, so it has to come from the database, and the other
// tables need it as snapshot_id; the header therefore goes in first.
const char* const kInsertHeader =
    "INSERT INTO history_snapshots (label, source, created_at, created_epoch, total_signals, "
    "receiving_count, passed_count, total_hits, avg_power_db, peak_power_db, band_1_1000_hits, "
    "band_1000_2000_hits, band_2000_6000_hits) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Here total_hits stands before the receiving and passed counts, while kInsertHeader has it after
// them. Values are bound by position, so one order cannot be reused for the other.
const char* const kInsertTag =
    "INSERT INTO match_hit_history (snapshot_id, match_tag, signal_count, total_hits, "
    "receiving_count, passed_count, avg_power_db, peak_power_db, band_1_1000_hits, "
    "band_1000_2000_hits, band_2000_6000_hits, recorded_epoch) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Takes 23 values. The averages come first and then the peaks, each as overall, receiving, passed.
// The passed count, passed hits and steady count are not stored in GroupFigures but derived by its
// methods.
const char* const kInsertNode =
    "INSERT INTO node_history_snapshots (snapshot_id, node_id, total_signals, receiving_count, "
    "passed_count, total_hits, receiving_hits, passed_hits, avg_power_db, "
    "receiving_avg_power_db, passed_avg_power_db, peak_power_db, receiving_peak_power_db, "
    "passed_peak_power_db, avg_snr_db, avg_pass_duration_sec, rising_count, lowering_count, "
    "steady_count, band_1_1000_hits, band_1000_2000_hits, band_2000_6000_hits, recorded_epoch) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The same order as kInsertTag with node_id added ahead of match_tag, 13 values in all.
const char* const kInsertNodeTag =
    "INSERT INTO node_match_hit_history (snapshot_id, node_id, match_tag, signal_count, "
    "total_hits, receiving_count, passed_count, avg_power_db, peak_power_db, band_1_1000_hits, "
    "band_1000_2000_hits, band_2000_6000_hits, recorded_epoch) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The column list matches archive_id_range, so rows given in memory and rows copied inside the
// database land in the same layout.
const char* const kInsertArchiveRow =
    "INSERT INTO signal_history_archive (snapshot_id, freq_mhz, band, subband, match_tag, hits, "
    "power_db, avg_power_db, peak_power_db, reception_state, node_id, recorded_epoch) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The id breaks ties between snapshots with equal epochs, which keeps the order, and the cut made
// by LIMIT, the same from call to call.
const char* const kListSnapshots =
    "SELECT id, label, source, created_at, created_epoch, total_signals, receiving_count, "
    "passed_count, total_hits, avg_power_db, peak_power_db, band_1_1000_hits, "
    "band_1000_2000_hits, band_2000_6000_hits FROM history_snapshots "
    "ORDER BY created_epoch DESC, id DESC LIMIT ?";

}  // namespace quellor::analytics::snapshot_sql
