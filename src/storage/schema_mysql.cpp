// MySQL/MariaDB schema: table definitions with their indexes and foreign keys, and the three
// start-up migrations (sweep columns, BIGINT counters, secondary indexes).
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "storage/db_error.hpp"
#include "storage/schema.hpp"
#include "storage/text_widths.hpp"

namespace quellor::storage {

// Creates the MySQL tables and brings existing ones up to date, repeating the same pass at every
// start. init_schema_mysql chooses a collation, runs the CREATE texts, then lets each migration
// compare information_schema with the constant lists here and alter only what differs. Names are
// compared as lower-case "table.name" keys, since a server may report them in another case. Text
// widths are placeholders in the SQL texts, filled in by with_widths for new tables and added
// columns alike. Most failures propagate and stop the pass; the NULL repairs and index additions
// tolerate them.
const std::array<BigintMigration, 39> MYSQL_BIGINT_MIGRATIONS = {{
    {"signals", "sort_order", 0},
    {"signals", "hits", 1},
    {"signals", "last_sweep_id", 0},
    {"nodes", "last_sweep_id", 0},
    {"history_snapshots", "total_signals", 0},
    {"history_snapshots", "receiving_count", 0},
    {"history_snapshots", "passed_count", 0},
    {"history_snapshots", "total_hits", 0},
    {"history_snapshots", "band_1_1000_hits", 0},
    {"history_snapshots", "band_1000_2000_hits", 0},
    {"history_snapshots", "band_2000_6000_hits", 0},
    {"match_hit_history", "signal_count", 0},
    {"match_hit_history", "total_hits", 0},
    {"match_hit_history", "receiving_count", 0},
    {"match_hit_history", "passed_count", 0},
    {"match_hit_history", "band_1_1000_hits", 0},
    {"match_hit_history", "band_1000_2000_hits", 0},
    {"match_hit_history", "band_2000_6000_hits", 0},
    {"node_history_snapshots", "total_signals", 0},
    {"node_history_snapshots", "receiving_count", 0},
    {"node_history_snapshots", "passed_count", 0},
    {"node_history_snapshots", "total_hits", 0},
    {"node_history_snapshots", "receiving_hits", 0},
    {"node_history_snapshots", "passed_hits", 0},
    {"node_history_snapshots", "rising_count", 0},
    {"node_history_snapshots", "lowering_count", 0},
    {"node_history_snapshots", "steady_count", 0},
    {"node_history_snapshots", "band_1_1000_hits", 0},
    {"node_history_snapshots", "band_1000_2000_hits", 0},
    {"node_history_snapshots", "band_2000_6000_hits", 0},
    {"node_match_hit_history", "signal_count", 0},
    {"node_match_hit_history", "total_hits", 0},
    {"node_match_hit_history", "receiving_count", 0},
    {"node_match_hit_history", "passed_count", 0},
    {"node_match_hit_history", "band_1_1000_hits", 0},
    {"node_match_hit_history", "band_1000_2000_hits", 0},
    {"node_match_hit_history", "band_2000_6000_hits", 0},
    {"signal_history_archive", "hits", 1},
    {"signal_change_events", "hits", 1},
}};

namespace {

// Binary collations of utf8mb4, preferred first: the NO PAD ones (MariaDB, MySQL 8) compare
// every byte as SQLite does, trailing blanks included; utf8mb4_bin (PAD SPACE) is the fallback
// of servers that have neither.
constexpr std::string_view kBinaryCollations[] = {"utf8mb4_nopad_bin", "utf8mb4_0900_bin",
                                                  "utf8mb4_bin"};

// IF NOT EXISTS leaves an existing table as it is, so a column or index added to this text reaches
// older databases only through kSweepColumns or kIndexAdditions. The unique key holds one row per
// node and bucket. Braces are read as placeholders by with_widths, so a literal brace would have
// to be doubled.
constexpr std::string_view kSignals = R"(CREATE TABLE IF NOT EXISTS signals (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  sort_order BIGINT DEFAULT 0,
  freq_mhz DOUBLE NOT NULL,
  freq_bucket BIGINT NOT NULL,
  band VARCHAR(32) NOT NULL,
  subband VARCHAR(32) NOT NULL,
  power_db DOUBLE NOT NULL,
  prev_power_db DOUBLE NOT NULL,
  avg_power_db DOUBLE NOT NULL,
  peak_power_db DOUBLE NOT NULL,
  min_power_db DOUBLE NOT NULL,
  noise_floor_db DOUBLE DEFAULT -95.0,
  snr_db DOUBLE DEFAULT 0.0,
  bandwidth_khz DOUBLE DEFAULT 25.0,
  hits BIGINT DEFAULT 1,
  match_tag VARCHAR({match_tag}) DEFAULT 'NEW',
  match_ref VARCHAR({match_ref}) DEFAULT '',
  match_sim DOUBLE DEFAULT 0.0,
  signal_type VARCHAR({signal_type}) DEFAULT '',
  rf_diag VARCHAR({rf_diag}) DEFAULT '',
  signature_hash VARCHAR({signature_hash}) DEFAULT '',
  status VARCHAR({status}) DEFAULT 'ACTIVE',
  node_id VARCHAR({node_id}) DEFAULT 'node-1',
  lat DOUBLE,
  lon DOUBLE,
  alt DOUBLE DEFAULT 0.0,
  gps_mode VARCHAR({gps_mode}) DEFAULT '3D',
  first_seen VARCHAR({time_text}) NOT NULL,
  last_seen VARCHAR({time_text}) NOT NULL,
  first_seen_epoch DOUBLE NOT NULL,
  last_seen_epoch DOUBLE NOT NULL,
  last_sweep_id BIGINT DEFAULT 0,
  UNIQUE KEY idx_signals_node_bucket (node_id, freq_bucket),
  KEY idx_signals_band_freq (band, freq_mhz),
  KEY idx_signals_band_power (band, power_db),
  KEY idx_signals_match_tag (match_tag, hits),
  KEY idx_signals_node_id (node_id, freq_mhz),
  KEY idx_signals_node_sweep (node_id, last_sweep_id),
  KEY idx_signals_last_seen_ep (last_seen_epoch),
  KEY idx_signals_sort_order (sort_order, id)
))";

// The primary key is text, so the collation decides which ids count as the same node, and the
// collision check before a collation change covers this table. No foreign key links signals to it:
// a signal can be stored for a node that has no row here.
constexpr std::string_view kNodes = R"(CREATE TABLE IF NOT EXISTS nodes (
  node_id VARCHAR({node_id}) NOT NULL PRIMARY KEY,
  lat DOUBLE,
  lon DOUBLE,
  alt DOUBLE DEFAULT 0.0,
  gps_mode VARCHAR({gps_mode}) DEFAULT '3D',
  status VARCHAR({status}) DEFAULT 'ONLINE',
  last_seen VARCHAR({time_text}) NOT NULL,
  meta_json MEDIUMTEXT,
  last_sweep_id BIGINT DEFAULT 0,
  last_sweep_epoch DOUBLE DEFAULT 0.0,
  last_heartbeat_epoch DOUBLE DEFAULT 0.0
))";

// The parent of the four tables that reference it with ON DELETE CASCADE: deleting a snapshot also
// deletes its tag totals, node totals, node tag totals and archive rows. It has to exist before
// they are created.
constexpr std::string_view kHistorySnapshots = R"(CREATE TABLE IF NOT EXISTS history_snapshots (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  label VARCHAR(255) NOT NULL,
  source VARCHAR(64) DEFAULT 'MANUAL',
  created_at VARCHAR({time_text}) NOT NULL,
  created_epoch DOUBLE NOT NULL,
  total_signals BIGINT DEFAULT 0,
  receiving_count BIGINT DEFAULT 0,
  passed_count BIGINT DEFAULT 0,
  total_hits BIGINT DEFAULT 0,
  avg_power_db DOUBLE,
  peak_power_db DOUBLE,
  band_1_1000_hits BIGINT DEFAULT 0,
  band_1000_2000_hits BIGINT DEFAULT 0,
  band_2000_6000_hits BIGINT DEFAULT 0,
  KEY idx_hist_snap_ep (created_epoch)
))";

// InnoDB needs an index that begins with the foreign key's column; idx_mhh_snap_tag serves as that
// one too. It is not unique, so the schema itself does not stop a second row for the same snapshot
// and tag.
constexpr std::string_view kMatchHitHistory = R"(CREATE TABLE IF NOT EXISTS match_hit_history (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  snapshot_id BIGINT NOT NULL,
  match_tag VARCHAR({match_tag}) NOT NULL,
  signal_count BIGINT DEFAULT 0,
  total_hits BIGINT DEFAULT 0,
  receiving_count BIGINT DEFAULT 0,
  passed_count BIGINT DEFAULT 0,
  avg_power_db DOUBLE,
  peak_power_db DOUBLE,
  band_1_1000_hits BIGINT DEFAULT 0,
  band_1000_2000_hits BIGINT DEFAULT 0,
  band_2000_6000_hits BIGINT DEFAULT 0,
  recorded_epoch DOUBLE NOT NULL,
  KEY idx_mhh_snap_tag (snapshot_id, match_tag),
  KEY idx_mhh_tag_ep (match_tag, recorded_epoch),
  CONSTRAINT fk_mhh_snap FOREIGN KEY (snapshot_id) REFERENCES history_snapshots(id)
    ON DELETE CASCADE
))";

// The power, SNR and duration columns have no default and may be NULL, which keeps "no such
// signals" apart from a level of 0 dB. The counters default to 0 instead. The existence of a row
// here for a snapshot is what tells the backfill to leave that snapshot alone.
constexpr std::string_view kNodeHistorySnapshots =
    R"(CREATE TABLE IF NOT EXISTS node_history_snapshots (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  snapshot_id BIGINT NOT NULL,
  node_id VARCHAR({node_id}) NOT NULL,
  total_signals BIGINT DEFAULT 0,
  receiving_count BIGINT DEFAULT 0,
  passed_count BIGINT DEFAULT 0,
  total_hits BIGINT DEFAULT 0,
  receiving_hits BIGINT DEFAULT 0,
  passed_hits BIGINT DEFAULT 0,
  avg_power_db DOUBLE,
  receiving_avg_power_db DOUBLE,
  passed_avg_power_db DOUBLE,
  peak_power_db DOUBLE,
  receiving_peak_power_db DOUBLE,
  passed_peak_power_db DOUBLE,
  avg_snr_db DOUBLE,
  avg_pass_duration_sec DOUBLE,
  rising_count BIGINT DEFAULT 0,
  lowering_count BIGINT DEFAULT 0,
  steady_count BIGINT DEFAULT 0,
  band_1_1000_hits BIGINT DEFAULT 0,
  band_1000_2000_hits BIGINT DEFAULT 0,
  band_2000_6000_hits BIGINT DEFAULT 0,
  recorded_epoch DOUBLE NOT NULL,
  KEY idx_nhs_snap_node (snapshot_id, node_id),
  KEY idx_nhs_node_ep (node_id, recorded_epoch),
  CONSTRAINT fk_nhs_snap FOREIGN KEY (snapshot_id) REFERENCES history_snapshots(id)
    ON DELETE CASCADE
))";

// The finest of the history totals, by snapshot, node and tag. Its first index also backs the
// foreign key, and the second leads with node and tag so that one pair can be followed over time.
constexpr std::string_view kNodeMatchHitHistory =
    R"(CREATE TABLE IF NOT EXISTS node_match_hit_history (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  snapshot_id BIGINT NOT NULL,
  node_id VARCHAR({node_id}) NOT NULL,
  match_tag VARCHAR({match_tag}) NOT NULL,
  signal_count BIGINT DEFAULT 0,
  total_hits BIGINT DEFAULT 0,
  receiving_count BIGINT DEFAULT 0,
  passed_count BIGINT DEFAULT 0,
  avg_power_db DOUBLE,
  peak_power_db DOUBLE,
  band_1_1000_hits BIGINT DEFAULT 0,
  band_1000_2000_hits BIGINT DEFAULT 0,
  band_2000_6000_hits BIGINT DEFAULT 0,
  recorded_epoch DOUBLE NOT NULL,
  KEY idx_nmhh_snap_node_tag (snapshot_id, node_id, match_tag),
  KEY idx_nmhh_node_tag_ep (node_id, match_tag, recorded_epoch),
  CONSTRAINT fk_nmhh_snap FOREIGN KEY (snapshot_id) REFERENCES history_snapshots(id)
    ON DELETE CASCADE
))";

// The signal rows of each snapshot, from which the per-node history can be rebuilt. idx_sha_snap
// serves the backfill's read of one snapshot as well as the foreign key.
constexpr std::string_view kSignalHistoryArchive =
    R"(CREATE TABLE IF NOT EXISTS signal_history_archive (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  snapshot_id BIGINT NOT NULL,
  freq_mhz DOUBLE NOT NULL,
  band VARCHAR(32) NOT NULL,
  subband VARCHAR(32) NOT NULL,
  match_tag VARCHAR({match_tag}) NOT NULL,
  hits BIGINT DEFAULT 1,
  power_db DOUBLE NOT NULL,
  avg_power_db DOUBLE NOT NULL,
  peak_power_db DOUBLE NOT NULL,
  reception_state VARCHAR(32) NOT NULL,
  node_id VARCHAR({node_id}) NOT NULL,
  recorded_epoch DOUBLE NOT NULL,
  KEY idx_sha_snap (snapshot_id, match_tag),
  KEY idx_sha_ep_node (recorded_epoch, node_id),
  CONSTRAINT fk_sha_snap FOREIGN KEY (snapshot_id) REFERENCES history_snapshots(id)
    ON DELETE CASCADE
))";

// Has no reference to a snapshot, so these rows stay when snapshots are deleted. idx_sce_ep_id
// adds the id to the time, which gives events with an equal time a fixed order to page through.
constexpr std::string_view kSignalChangeEvents =
    R"(CREATE TABLE IF NOT EXISTS signal_change_events (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  node_id VARCHAR({node_id}) NOT NULL,
  freq_mhz DOUBLE NOT NULL,
  freq_bucket BIGINT NOT NULL,
  band VARCHAR(32) NOT NULL,
  subband VARCHAR(32) NOT NULL,
  match_tag VARCHAR({match_tag}) DEFAULT 'NEW',
  prev_power_db DOUBLE NOT NULL,
  power_db DOUBLE NOT NULL,
  delta_db DOUBLE NOT NULL,
  abs_delta_db DOUBLE NOT NULL,
  hits BIGINT DEFAULT 1,
  recorded_at VARCHAR({time_text}) NOT NULL,
  recorded_epoch DOUBLE NOT NULL,
  KEY idx_sce_ep_node (recorded_epoch, node_id),
  KEY idx_sce_ep_id (recorded_epoch, id),
  KEY idx_sce_node_bucket_ep (node_id, freq_bucket, recorded_epoch)
))";

// Of the two indexes that begin with node and bucket, one continues with the event time and the
// other with the id, so the latest event of a bucket can be found by either without a sort.
constexpr std::string_view kSignalPresenceEvents =
    R"(CREATE TABLE IF NOT EXISTS signal_presence_events (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  node_id VARCHAR({node_id}) NOT NULL,
  freq_mhz DOUBLE NOT NULL,
  freq_bucket BIGINT NOT NULL,
  band VARCHAR(32) NOT NULL,
  subband VARCHAR(32) NOT NULL,
  match_tag VARCHAR({match_tag}) DEFAULT 'NEW',
  event_type VARCHAR(16) NOT NULL,
  power_db DOUBLE NOT NULL,
  avg_power_db DOUBLE NOT NULL,
  peak_power_db DOUBLE NOT NULL,
  hits BIGINT DEFAULT 1,
  event_at VARCHAR({time_text}) NOT NULL,
  event_epoch DOUBLE NOT NULL,
  last_seen_at VARCHAR({time_text}) NOT NULL,
  last_seen_epoch DOUBLE NOT NULL,
  absent_sec DOUBLE DEFAULT 0.0,
  KEY idx_spe_ep_node (event_epoch, node_id),
  KEY idx_spe_node_bucket_ep (node_id, freq_bucket, event_epoch),
  KEY idx_spe_node_bucket_id (node_id, freq_bucket, id),
  KEY idx_spe_type_ep (event_type, event_epoch),
  KEY idx_spe_band_ep (band, event_epoch)
))";

// The index on date and offset is not unique, so several reports of one day can be kept.
// tz_offset_min stays a plain INT: the BIGINT migration changes only the columns it lists, and
// this is not one of them.
constexpr std::string_view kGoneReports24h = R"(CREATE TABLE IF NOT EXISTS gone_reports_24h (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  window_date VARCHAR(16) NOT NULL,
  next_date VARCHAR(16) NOT NULL,
  tz_offset_min INT DEFAULT 0,
  tz_label VARCHAR(32) DEFAULT 'UTC',
  start_iso VARCHAR({time_text}) NOT NULL,
  end_iso VARCHAR({time_text}) NOT NULL,
  start_epoch DOUBLE NOT NULL,
  end_epoch DOUBLE NOT NULL,
  source VARCHAR(32) DEFAULT 'MANUAL',
  created_at VARCHAR({time_text}) NOT NULL,
  created_epoch DOUBLE NOT NULL,
  still_gone_count BIGINT DEFAULT 0,
  returned_count BIGINT DEFAULT 0,
  disappear_events BIGINT DEFAULT 0,
  return_events BIGINT DEFAULT 0,
  unique_signals BIGINT DEFAULT 0,
  file_csv_path VARCHAR(512) DEFAULT '',
  file_json_path VARCHAR(512) DEFAULT '',
  report_json LONGTEXT NOT NULL,
  KEY idx_gr24_date_tz (window_date, tz_offset_min),
  KEY idx_gr24_created (created_epoch)
))";

// One column that older tables may lack. The definition may hold width placeholders; all three
// parts go into the ALTER statement as they are, so they must be valid SQL.
struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Each definition repeats the one in the CREATE text, so that upgraded and new tables agree. The
// check for present columns reads only signals and nodes: an entry for another table would look
// missing at every start, and its repeated ALTER would fail and stop start-up.
constexpr ColumnAddition kSweepColumns[] = {
    {"signals", "last_sweep_id", "BIGINT DEFAULT 0"},
    {"signals", "signal_type", "VARCHAR({signal_type}) DEFAULT ''"},
    {"signals", "rf_diag", "VARCHAR({rf_diag}) DEFAULT ''"},
    {"nodes", "last_sweep_id", "BIGINT DEFAULT 0"},
    {"nodes", "last_sweep_epoch", "DOUBLE DEFAULT 0.0"},
    {"nodes", "last_heartbeat_epoch", "DOUBLE DEFAULT 0.0"},
};

// One index that older tables may lack; `columns` is the comma-separated key list, in key order.
struct IndexAddition {
  std::string_view table;
  std::string_view name;
  std::string_view columns;
};

// idx_signals_band_last_seen is not in the CREATE text of signals, so a new database gets it from
// this list as well, with the console line. An entry for a further table needs that table in the
// query of migrate_mysql_indexes_locked, or the index would be tried again at every start.
constexpr IndexAddition kIndexAdditions[] = {
    {"signals", "idx_signals_node_sweep", "node_id, last_sweep_id"},
    {"signals", "idx_signals_band_last_seen", "band, last_seen_epoch"},
    {"signal_history_archive", "idx_sha_ep_node", "recorded_epoch, node_id"},
    {"signal_change_events", "idx_sce_ep_id", "recorded_epoch, id"},
    {"signal_presence_events", "idx_spe_band_ep", "band, event_epoch"},
    {"signal_presence_events", "idx_spe_node_bucket_id", "node_id, freq_bucket, id"},
};

// `text` with every "{name}" of a text column replaced by its width (text_widths.hpp).
std::string with_widths(std::string_view text) {
  // The text is known only at run time, hence fmt::runtime: a placeholder without an argument here
  // throws when the schema is built, not when it is compiled. With a width of 64,
  // VARCHAR({node_id}) becomes VARCHAR(64); text without placeholders comes back unchanged.
  return fmt::format(fmt::runtime(text), fmt::arg("node_id", NODE_ID_WIDTH),
                     fmt::arg("status", STATUS_WIDTH), fmt::arg("gps_mode", GPS_MODE_WIDTH),
                     fmt::arg("time_text", TIME_TEXT_WIDTH), fmt::arg("match_tag", MATCH_TAG_WIDTH),
                     fmt::arg("match_ref", MATCH_REF_WIDTH),
                     fmt::arg("signal_type", SIGNAL_TYPE_WIDTH), fmt::arg("rf_diag", RF_DIAG_WIDTH),
                     fmt::arg("signature_hash", SIGNATURE_HASH_WIDTH));
}

// "Signals" and "HITS" give "signals.hits". A name that is not text gives an empty key, which
// equals no key looked up here.
std::string key_of(const Value& table, const Value& name) {
  if (!table.is_text() || !name.is_text()) return {};
  return to_lower(table.text()) + "." + to_lower(name.text());
}

// Stops silently after `limit` items; a caller that cuts the list has to show that itself.
std::string join(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// Reads the present columns of both tables in one query and adds those of kSweepColumns that are
// missing. A failing ALTER propagates, because later statements rely on the columns; the NULL
// repairs after it may fail without stopping start-up.
std::vector<std::string> migrate_mysql_sweep_columns_locked(Connection& conn) {
  std::set<std::string> present;
  for (const Row& row :
       conn.execute("SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name "
                    "FROM information_schema.COLUMNS "
                    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('signals', 'nodes')")
           .rows) {
    present.insert(key_of(row.get("table_name"), row.get("column_name")));
  }
  std::vector<std::string> added;
  for (const ColumnAddition& c : kSweepColumns) {
    std::string key = fmt::format("{}.{}", c.table, c.column);
    if (present.contains(key)) continue;
    conn.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column,
                             with_widths(c.definition)));
    // Recorded only once the ALTER has succeeded, so the console line names real changes.
    added.push_back(std::move(key));
  }
  if (!added.empty())
    console_line("MySQL sweep column migration applied: " + join(added, added.size()));
  try {
    conn.execute("UPDATE nodes SET last_sweep_id = 0 WHERE last_sweep_id IS NULL");
  } catch (const std::exception&) {
    // Best effort: a later start repeats it.
  }
  try {
    // The limit bounds the work of one start: 120,000 such rows take three starts, with 50,000,
    // 50,000 and 20,000 rows.
    conn.execute("UPDATE signals SET last_sweep_id = 0 WHERE last_sweep_id IS NULL LIMIT 50000");
  } catch (const std::exception&) {
    // Best effort: at most 50,000 rows per start anyway.
  }
  return added;
}

// Collects every narrow integer column of the database in one query, then alters those that
// MYSQL_BIGINT_MIGRATIONS also lists. A listed column that does not exist is not in the set and is
// passed over.
std::vector<std::string> migrate_mysql_int_columns_to_bigint_locked(Connection& conn) {
  // DATA_TYPE is the bare type name, so int(11) and int unsigned both read as "int". "bigint" is
  // not in the set, which is why a widened column is left alone at the next start.
  static const std::set<std::string> kNarrowTypes = {"int", "integer", "mediumint", "smallint",
                                                     "tinyint"};
  std::set<std::string> narrow;
  for (const Row& row : conn.execute("SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name, "
                                     "DATA_TYPE AS data_type FROM information_schema.COLUMNS "
                                     "WHERE TABLE_SCHEMA = DATABASE()")
                            .rows) {
    const Value& type = row.get("data_type");
    if (type.is_text() && kNarrowTypes.contains(to_lower(type.text()))) {
      narrow.insert(key_of(row.get("table_name"), row.get("column_name")));
    }
  }
  std::vector<std::string> changed;
  for (const BigintMigration& m : MYSQL_BIGINT_MIGRATIONS) {
    std::string key = fmt::format("{}.{}", m.table, m.column);
    if (!narrow.contains(key)) continue;
    // MODIFY replaces the whole column definition, so a default left out here would be lost. That
    // is why the list carries one per column: hits gets its 1 back and the other counters 0.
    conn.execute(fmt::format("ALTER TABLE {} MODIFY COLUMN {} BIGINT DEFAULT {}", m.table, m.column,
                             m.default_value));
    changed.push_back(std::move(key));
  }
  if (!changed.empty()) {
    // The count covers all changes, but only eight names are printed: 11 changed columns show "11
    // columns", eight names and " ...".
    console_line(fmt::format("MySQL BIGINT migration applied ({} columns): {}{}", changed.size(),
                             join(changed, 8), changed.size() > 8 ? " ..." : ""));
  }
  return changed;
}

// Indexes are matched by name alone, so one of the same name over other columns counts as present.
// STATISTICS has a row for each column of an index; the set folds them into one key.
std::vector<std::string> migrate_mysql_indexes_locked(Connection& conn) {
  std::set<std::string> present;
  for (const Row& row :
       conn.execute("SELECT TABLE_NAME AS table_name, INDEX_NAME AS index_name "
                    "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                    "AND TABLE_NAME IN ('signals', 'signal_history_archive', "
                    "'signal_change_events', 'signal_presence_events')")
           .rows) {
    present.insert(key_of(row.get("table_name"), row.get("index_name")));
  }
  std::vector<std::string> added;
  for (const IndexAddition& ix : kIndexAdditions) {
    std::string key = fmt::format("{}.{}", ix.table, ix.name);
    if (present.contains(key)) continue;
    try {
      conn.execute(fmt::format("ALTER TABLE {} ADD INDEX {} ({})", ix.table, ix.name, ix.columns));
      // Reached only when the ALTER did not throw. An index that failed is neither returned nor
      // printed, and being still absent it is tried again at the next start.
      added.push_back(std::move(key));
    } catch (const std::exception&) {
      // One index that cannot be added does not stop start-up.
    }
  }
  if (!added.empty()) console_line("MySQL index migration applied: " + join(added, added.size()));
  return added;
}

// Asks the server what it has instead of judging by its version, because naming an unknown
// collation would make every CREATE TABLE fail.
std::string mysql_binary_collation(Connection& conn) {
  std::set<std::string> available;
  for (const Row& row : conn.execute("SELECT COLLATION_NAME AS name FROM "
                                     "information_schema.COLLATIONS WHERE CHARACTER_SET_NAME = "
                                     "'utf8mb4' AND COLLATION_NAME LIKE '%bin'")
                            .rows) {
    const Value& name = row.get("name");
    if (name.is_text()) available.insert(to_lower(name.text()));
  }
  // The order of kBinaryCollations decides, not that of the server's reply: with both utf8mb4_bin
  // and utf8mb4_0900_bin on offer, the latter is taken.
  for (std::string_view c : kBinaryCollations) {
    if (available.contains(std::string(c))) return std::string(c);
  }
  return "utf8mb4_bin";
}

namespace {

// One unique key of a table: its name and columns in key order, with whether each is text.
struct UniqueKey {
  std::string name;
  std::vector<std::pair<std::string, bool>> columns;
};

// Describes, for each group of rows that the unique key `key` of `table` would hold as one
// under `collation`, the key's values and the number of rows; at most three groups.
std::vector<std::string> collisions_under(Connection& conn, std::string_view table,
                                          const UniqueKey& key, std::string_view collation) {
  // Text is converted to utf8mb4 first, since COLLATE accepts only a collation of the text's own
  // character set and an old column may use another. For a key of node_id and freq_bucket this
  // gives "CONVERT(`node_id` USING utf8mb4) COLLATE utf8mb4_bin, `freq_bucket`".
  std::string exprs;
  for (const auto& [column, is_text] : key.columns) {
    if (!exprs.empty()) exprs += ", ";
    exprs += is_text ? fmt::format("CONVERT(`{}` USING utf8mb4) COLLATE {}", column, collation)
                     : fmt::format("`{}`", column);
  }
  std::vector<std::string> found;
  // Grouping by the converted expressions makes the server compare as it would after the change.
  // Under utf8mb4_bin, which pads with blanks, nodes "a" and "a " in the same bucket fall into one
  // group with a count of 2.
  for (const Row& row :
       conn.execute(fmt::format("SELECT {0}, COUNT(*) FROM `{1}` GROUP BY {0} HAVING COUNT(*) > 1 "
                                "LIMIT 3",
                                exprs, table))
           .rows) {
    std::string values;
    // The last column is the row count, so the loop stops before it: a key of two columns gives
    // three values, of which 0 and 1 are printed as the key.
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      if (i) values += ", ";
      values += row[i].is_text() ? "'" + row[i].text() + "'" : row[i].debug_string();
    }
    found.push_back(fmt::format("({}) in {} rows", values, row[row.size() - 1].debug_string()));
  }
  return found;
}

}  // namespace

// Works in three passes: find the tables that differ, check all their unique keys, then convert.
// The check has to finish for every table before the first ALTER, because MySQL commits each ALTER
// by itself and a refusal halfway would leave the schema partly converted.
std::vector<std::string> migrate_mysql_collation_locked(Connection& conn,
                                                        std::string_view collation) {
  // The name goes into SQL text: only the collations this file chooses from.
  if (std::find(std::begin(kBinaryCollations), std::end(kBinaryCollations), collation) ==
      std::end(kBinaryCollations)) {
    throw std::invalid_argument("not a binary utf8mb4 collation: " + std::string(collation));
  }
  const std::set<std::string> ours(SCHEMA_TABLES.begin(), SCHEMA_TABLES.end());
  // Text columns per table, and the tables whose default or any text column differs.
  std::map<std::string, std::set<std::string>> text_columns;
  std::set<std::string> differing;
  for (const Row& row :
       conn.execute("SELECT TABLE_NAME AS t, COLUMN_NAME AS c, COLLATION_NAME AS coll "
                    "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                    "AND COLLATION_NAME IS NOT NULL")
           .rows) {
    const std::string table = to_lower(row.get("t").text());
    // The database may hold tables of other programs; they are neither checked nor converted.
    if (!ours.contains(table)) continue;
    text_columns[table].insert(to_lower(row.get("c").text()));
    // Compared per column, since a column can keep an older collation although its table's default
    // is already right.
    if (to_lower(row.get("coll").text()) != collation) differing.insert(table);
  }
  // The table default matters as well: a text column added later without a collation of its own
  // takes it. The is_text test below passes over entries without a collation, such as views.
  for (const Row& row : conn.execute("SELECT TABLE_NAME AS t, TABLE_COLLATION AS coll "
                                     "FROM information_schema.TABLES "
                                     "WHERE TABLE_SCHEMA = DATABASE()")
                            .rows) {
    const std::string table = to_lower(row.get("t").text());
    const Value& coll = row.get("coll");
    if (ours.contains(table) && coll.is_text() && to_lower(coll.text()) != collation) {
      differing.insert(table);
    }
  }
  std::vector<std::string> tables;
  // Walks SCHEMA_TABLES instead of the set, so tables are checked, converted and reported in
  // creation order, not alphabetically.
  for (std::string_view t : SCHEMA_TABLES) {
    if (differing.contains(std::string(t))) tables.emplace_back(t);
  }
  // The usual end on a schema already up to date: neither the key checks nor any ALTER run.
  if (tables.empty()) return tables;

  // Every unique key with a text column must stay unique under the new collation: rows it would
  // hold as one are reported, and nothing is converted, rather than merged or dropped.
  std::vector<std::string> problems;
  for (const std::string& table : tables) {
    std::map<std::string, UniqueKey> keys;
    for (const Row& row : conn.execute("SELECT INDEX_NAME AS i, COLUMN_NAME AS c "
                                       "FROM information_schema.STATISTICS "
                                       "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                                       "AND NON_UNIQUE = 0 ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                                       {table})
                              .rows) {
      // The query sorts by SEQ_IN_INDEX, so appending keeps the columns in key order. The primary
      // key is among these keys too, under the name PRIMARY.
      UniqueKey& key = keys[row.get("i").text()];
      key.name = row.get("i").text();
      const std::string column = row.get("c").text();
      key.columns.emplace_back(column, text_columns[table].contains(to_lower(column)));
    }
    for (const auto& [name, key] : keys) {
      // Only text compares differently under another collation, so a key of numbers alone, such as
      // an id, cannot gain duplicates and needs no scan of the table.
      if (std::none_of(key.columns.begin(), key.columns.end(),
                       [](const auto& c) { return c.second; })) {
        continue;
      }
      std::string column_list;
      for (const auto& c : key.columns) column_list += (column_list.empty() ? "" : ", ") + c.first;
      for (const std::string& group : collisions_under(conn, table, key, collation)) {
        // Collected over all keys and tables, with up to three groups for each key, so that one
        // error shows the conflicts of the whole schema instead of one at each start.
        problems.push_back(
            fmt::format("table {} key {} ({}): {}", table, key.name, column_list, group));
      }
    }
  }
  if (!problems.empty()) {
    throw DbError("mysql", 0,
                  fmt::format("MySQL collation migration to {} refused: rows that differ now "
                              "would be one key under the new collation; resolve them first. {}",
                              collation, join(problems, problems.size())));
  }

  for (const std::string& table : tables) {
    // CONVERT TO changes the table default and the existing text columns together; setting only
    // the default would leave the columns as they were. The foreign keys are on BIGINT columns, so
    // parent and child tables can be converted one after the other.
    conn.execute(fmt::format("ALTER TABLE `{}` CONVERT TO CHARACTER SET utf8mb4 COLLATE {}", table,
                             collation));
  }
  console_line(fmt::format("MySQL collation migration applied ({}): {}", collation,
                           join(tables, tables.size())));
  return tables;
}

// Runs the steps in an order they depend on: tables first, then the collation, the columns, their
// types and the indexes, and last the backfill, which reads and writes the finished tables. On a
// current schema the CREATE statements do nothing and each migration finds nothing to change.
void init_schema_mysql(Connection& conn) {
  const std::string collation = mysql_binary_collation(conn);
  // Starts with a blank because it is appended directly to the closing parenthesis of each CREATE
  // text. InnoDB is named since the cascading foreign keys depend on it.
  const std::string options = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=" + collation;
  // history_snapshots has to come before the four tables whose foreign keys refer to it.
  for (std::string_view ddl : {kSignals, kNodes, kHistorySnapshots, kMatchHitHistory,
                               kNodeHistorySnapshots, kNodeMatchHitHistory, kSignalHistoryArchive,
                               kSignalChangeEvents, kSignalPresenceEvents, kGoneReports24h}) {
    conn.execute(with_widths(ddl) + options);
  }
  // Comes before the column step so that signal_type and rf_diag, when added there, take the
  // converted table default.
  migrate_mysql_collation_locked(conn, collation);
  migrate_mysql_sweep_columns_locked(conn);
  migrate_mysql_int_columns_to_bigint_locked(conn);
  // Has to follow the column step: idx_signals_node_sweep covers last_sweep_id, which an old table
  // may have gained only just now. In the other order the index would fail quietly and appear one
  // start later.
  migrate_mysql_indexes_locked(conn);
  backfill_node_history_locked(conn);
}

}  // namespace quellor::storage
