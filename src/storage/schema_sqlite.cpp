// SQLite schema: table and index definitions, column migrations, repairs, de-duplication.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "storage/schema.hpp"

namespace quellor::storage {
namespace {

// Creates the tables and indexes when they are absent and brings an older signals or nodes table
// up to the current layout. The SQL lives in constants, and init_schema_sqlite runs it over one
// Connection in a fixed order: base tables, missing columns, repair of incomplete rows, removal of
// duplicates, indexes, then the event and report tables with theirs. Each step relies on the one
// before: the repair needs the added columns, the duplicate check needs repaired buckets, and the
// unique index on node_id and freq_bucket needs rows without duplicates. A column added to the
// signals or nodes definition must also go into the matching list of column additions, or existing
// databases won't get it.
constexpr std::string_view kSignals = R"(CREATE TABLE IF NOT EXISTS signals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sort_order INTEGER DEFAULT 0,
  freq_mhz REAL NOT NULL,
  freq_bucket INTEGER NOT NULL,
  band TEXT NOT NULL,
  subband TEXT NOT NULL,
  power_db REAL NOT NULL,
  prev_power_db REAL NOT NULL,
  avg_power_db REAL NOT NULL,
  peak_power_db REAL NOT NULL,
  min_power_db REAL NOT NULL,
  noise_floor_db REAL DEFAULT -95.0,
  snr_db REAL DEFAULT 0.0,
  bandwidth_khz REAL DEFAULT 25.0,
  hits INTEGER DEFAULT 1,
  match_tag TEXT DEFAULT 'NEW',
  match_ref TEXT DEFAULT '',
  match_sim REAL DEFAULT 0.0,
  signal_type TEXT DEFAULT '',
  rf_diag TEXT DEFAULT '',
  signature_hash TEXT DEFAULT '',
  status TEXT DEFAULT 'ACTIVE',
  node_id TEXT DEFAULT 'node-1',
  lat REAL,
  lon REAL,
  alt REAL DEFAULT 0.0,
  gps_mode TEXT DEFAULT '3D',
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  first_seen_epoch REAL NOT NULL,
  last_seen_epoch REAL NOT NULL,
  last_sweep_id INTEGER DEFAULT 0
);)";

// NOT NULL is spelled out because SQLite accepts NULL in a primary key that isn't an INTEGER one.
// lat and lon have no default, so a node without a position holds NULL, which can't be mistaken
// for the real point 0, 0.
constexpr std::string_view kNodes = R"(CREATE TABLE IF NOT EXISTS nodes (
  node_id TEXT PRIMARY KEY NOT NULL,
  lat REAL,
  lon REAL,
  alt REAL DEFAULT 0.0,
  gps_mode TEXT DEFAULT '3D',
  status TEXT DEFAULT 'ONLINE',
  last_seen TEXT NOT NULL,
  meta_json TEXT DEFAULT '{}',
  last_sweep_id INTEGER DEFAULT 0,
  last_sweep_epoch REAL DEFAULT 0.0,
  last_heartbeat_epoch REAL DEFAULT 0.0
);)";

// Parent of the four tables that carry a snapshot_id. AUTOINCREMENT keeps SQLite from handing the
// id of a deleted snapshot to a new one, so leftover child rows can't attach themselves to a later
// snapshot. Counts default to 0, but the power columns stay NULL when no value is given, since 0
// dB would read as a measurement.
constexpr std::string_view kHistorySnapshots = R"(CREATE TABLE IF NOT EXISTS history_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL,
  source TEXT DEFAULT 'MANUAL',
  created_at TEXT NOT NULL,
  created_epoch REAL NOT NULL,
  total_signals INTEGER DEFAULT 0,
  receiving_count INTEGER DEFAULT 0,
  passed_count INTEGER DEFAULT 0,
  total_hits INTEGER DEFAULT 0,
  avg_power_db REAL,
  peak_power_db REAL,
  band_1_1000_hits INTEGER DEFAULT 0,
  band_1000_2000_hits INTEGER DEFAULT 0,
  band_2000_6000_hits INTEGER DEFAULT 0
);)";

constexpr std::string_view kMatchHitHistory = R"(CREATE TABLE IF NOT EXISTS match_hit_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_id INTEGER NOT NULL,
  match_tag TEXT NOT NULL,
  signal_count INTEGER DEFAULT 0,
  total_hits INTEGER DEFAULT 0,
  receiving_count INTEGER DEFAULT 0,
  passed_count INTEGER DEFAULT 0,
  avg_power_db REAL,
  peak_power_db REAL,
  band_1_1000_hits INTEGER DEFAULT 0,
  band_1000_2000_hits INTEGER DEFAULT 0,
  band_2000_6000_hits INTEGER DEFAULT 0,
  recorded_epoch REAL NOT NULL,
  FOREIGN KEY (snapshot_id) REFERENCES history_snapshots(id) ON DELETE CASCADE
);)";

// Several measures come three times: overall, receiving and passed. node_id has no foreign key to
// nodes, so removing a node leaves its history in place. Only signals and nodes get missing
// columns added, so a column added here reaches new databases but not existing ones unless
// init_schema_sqlite gains a call for this table.
constexpr std::string_view kNodeHistorySnapshots =
    R"(CREATE TABLE IF NOT EXISTS node_history_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_id INTEGER NOT NULL,
  node_id TEXT NOT NULL,
  total_signals INTEGER DEFAULT 0,
  receiving_count INTEGER DEFAULT 0,
  passed_count INTEGER DEFAULT 0,
  total_hits INTEGER DEFAULT 0,
  receiving_hits INTEGER DEFAULT 0,
  passed_hits INTEGER DEFAULT 0,
  avg_power_db REAL,
  receiving_avg_power_db REAL,
  passed_avg_power_db REAL,
  peak_power_db REAL,
  receiving_peak_power_db REAL,
  passed_peak_power_db REAL,
  avg_snr_db REAL,
  avg_pass_duration_sec REAL,
  rising_count INTEGER DEFAULT 0,
  lowering_count INTEGER DEFAULT 0,
  steady_count INTEGER DEFAULT 0,
  band_1_1000_hits INTEGER DEFAULT 0,
  band_1000_2000_hits INTEGER DEFAULT 0,
  band_2000_6000_hits INTEGER DEFAULT 0,
  recorded_epoch REAL NOT NULL,
  FOREIGN KEY (snapshot_id) REFERENCES history_snapshots(id) ON DELETE CASCADE
);)";

// Has the columns of match_hit_history plus node_id. The band_*_hits columns are repeated in four
// history tables, so a change to the band limits has to be made in all of them.
constexpr std::string_view kNodeMatchHitHistory =
    R"(CREATE TABLE IF NOT EXISTS node_match_hit_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_id INTEGER NOT NULL,
  node_id TEXT NOT NULL,
  match_tag TEXT NOT NULL,
  signal_count INTEGER DEFAULT 0,
  total_hits INTEGER DEFAULT 0,
  receiving_count INTEGER DEFAULT 0,
  passed_count INTEGER DEFAULT 0,
  avg_power_db REAL,
  peak_power_db REAL,
  band_1_1000_hits INTEGER DEFAULT 0,
  band_1000_2000_hits INTEGER DEFAULT 0,
  band_2000_6000_hits INTEGER DEFAULT 0,
  recorded_epoch REAL NOT NULL,
  FOREIGN KEY (snapshot_id) REFERENCES history_snapshots(id) ON DELETE CASCADE
);)";

// Holds copies of the signal's values and no reference to signals.id. Archived rows therefore stay
// intact when a signals row is updated or removed, for instance by the duplicate removal in
// init_schema_sqlite.
constexpr std::string_view kSignalHistoryArchive =
    R"(CREATE TABLE IF NOT EXISTS signal_history_archive (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_id INTEGER NOT NULL,
  freq_mhz REAL NOT NULL,
  band TEXT NOT NULL,
  subband TEXT NOT NULL,
  match_tag TEXT NOT NULL,
  hits INTEGER DEFAULT 1,
  power_db REAL NOT NULL,
  avg_power_db REAL NOT NULL,
  peak_power_db REAL NOT NULL,
  reception_state TEXT NOT NULL,
  node_id TEXT NOT NULL,
  recorded_epoch REAL NOT NULL,
  FOREIGN KEY (snapshot_id) REFERENCES history_snapshots(id) ON DELETE CASCADE
);)";

// node_id and freq_bucket together match the unique key of signals, which lets events be related
// to a signal without storing its id. abs_delta_db is stored beside delta_db so that changes can
// be filtered by size whatever their direction.
constexpr std::string_view kSignalChangeEvents =
    R"(CREATE TABLE IF NOT EXISTS signal_change_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id TEXT NOT NULL,
  freq_mhz REAL NOT NULL,
  freq_bucket INTEGER NOT NULL,
  band TEXT NOT NULL,
  subband TEXT NOT NULL,
  match_tag TEXT DEFAULT 'NEW',
  prev_power_db REAL NOT NULL,
  power_db REAL NOT NULL,
  delta_db REAL NOT NULL,
  abs_delta_db REAL NOT NULL,
  hits INTEGER DEFAULT 1,
  recorded_at TEXT NOT NULL,
  recorded_epoch REAL NOT NULL
);)";

// Carries two moments, that of the event and that of the last sighting, each as text and as a
// number. The indexes use event_epoch, so range queries should compare the number and not the
// text. The schema doesn't limit the values of event_type; writers and readers have to agree on
// them.
constexpr std::string_view kSignalPresenceEvents =
    R"(CREATE TABLE IF NOT EXISTS signal_presence_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id TEXT NOT NULL,
  freq_mhz REAL NOT NULL,
  freq_bucket INTEGER NOT NULL,
  band TEXT NOT NULL,
  subband TEXT NOT NULL,
  match_tag TEXT DEFAULT 'NEW',
  event_type TEXT NOT NULL,
  power_db REAL NOT NULL,
  avg_power_db REAL NOT NULL,
  peak_power_db REAL NOT NULL,
  hits INTEGER DEFAULT 1,
  event_at TEXT NOT NULL,
  event_epoch REAL NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_seen_epoch REAL NOT NULL,
  absent_sec REAL DEFAULT 0.0
);)";

// A calendar date alone doesn't fix a window: the same window_date starts an hour apart under
// offsets 0 and 60. That is why idx_gr24_date_tz pairs it with tz_offset_min. The index isn't
// unique, so several reports may exist for one pair.
constexpr std::string_view kGoneReports24h = R"(CREATE TABLE IF NOT EXISTS gone_reports_24h (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  window_date TEXT NOT NULL,
  next_date TEXT NOT NULL,
  tz_offset_min INTEGER DEFAULT 0,
  tz_label TEXT DEFAULT 'UTC',
  start_iso TEXT NOT NULL,
  end_iso TEXT NOT NULL,
  start_epoch REAL NOT NULL,
  end_epoch REAL NOT NULL,
  source TEXT DEFAULT 'MANUAL',
  created_at TEXT NOT NULL,
  created_epoch REAL NOT NULL,
  still_gone_count INTEGER DEFAULT 0,
  returned_count INTEGER DEFAULT 0,
  disappear_events INTEGER DEFAULT 0,
  return_events INTEGER DEFAULT 0,
  unique_signals INTEGER DEFAULT 0,
  file_csv_path TEXT DEFAULT '',
  file_json_path TEXT DEFAULT '',
  report_json TEXT NOT NULL
);)";

// Indexes of signals and the history tables (created after de-duplication).
constexpr std::string_view kMainIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_signals_node_bucket ON signals(node_id, freq_bucket);",
    "CREATE INDEX IF NOT EXISTS idx_signals_band_freq ON signals(band, freq_mhz);",
    "CREATE INDEX IF NOT EXISTS idx_signals_band_power ON signals(band, power_db DESC);",
    "CREATE INDEX IF NOT EXISTS idx_signals_match_tag ON signals(match_tag, hits DESC);",
    "CREATE INDEX IF NOT EXISTS idx_signals_node_id ON signals(node_id, freq_mhz);",
    "CREATE INDEX IF NOT EXISTS idx_signals_node_sweep ON signals(node_id, last_sweep_id);",
    "CREATE INDEX IF NOT EXISTS idx_signals_last_seen_ep ON signals(last_seen_epoch DESC);",
    "CREATE INDEX IF NOT EXISTS idx_signals_status_seen ON signals(status, last_seen_epoch DESC);",
    "CREATE INDEX IF NOT EXISTS idx_signals_sort_order ON signals(sort_order ASC, id ASC);",
    "CREATE INDEX IF NOT EXISTS idx_hist_snap_ep ON history_snapshots(created_epoch DESC);",
    "CREATE INDEX IF NOT EXISTS idx_mhh_snap_tag ON match_hit_history(snapshot_id, match_tag);",
    "CREATE INDEX IF NOT EXISTS idx_mhh_tag_ep ON match_hit_history(match_tag, recorded_epoch "
    "ASC);",
    "CREATE INDEX IF NOT EXISTS idx_nhs_snap_node ON node_history_snapshots(snapshot_id, node_id);",
    "CREATE INDEX IF NOT EXISTS idx_nhs_node_ep ON node_history_snapshots(node_id, "
    "recorded_epoch ASC);",
    "CREATE INDEX IF NOT EXISTS idx_nmhh_snap_node_tag ON node_match_hit_history(snapshot_id, "
    "node_id, match_tag);",
    "CREATE INDEX IF NOT EXISTS idx_nmhh_node_tag_ep ON node_match_hit_history(node_id, "
    "match_tag, recorded_epoch ASC);",
};

// Needs signal_change_events as well as signal_history_archive, so it runs after both exist. In
// idx_sce_ep_id the id follows the time so that events with the same recorded_epoch still have a
// fixed order.
constexpr std::string_view kEventIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_sha_snap ON signal_history_archive(snapshot_id, match_tag);",
    "CREATE INDEX IF NOT EXISTS idx_sha_ep_node ON signal_history_archive(recorded_epoch, "
    "node_id);",
    "CREATE INDEX IF NOT EXISTS idx_sce_ep_node ON signal_change_events(recorded_epoch, node_id);",
    "CREATE INDEX IF NOT EXISTS idx_sce_ep_id ON signal_change_events(recorded_epoch, id);",
    "CREATE INDEX IF NOT EXISTS idx_sce_node_bucket_ep ON signal_change_events(node_id, "
    "freq_bucket, recorded_epoch);",
};

// Covers three tables: presence events, gone reports and one further index on signals. All three
// must exist before the list is run.
constexpr std::string_view kPresenceIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_spe_ep_node ON signal_presence_events(event_epoch, node_id);",
    "CREATE INDEX IF NOT EXISTS idx_spe_node_bucket_ep ON signal_presence_events(node_id, "
    "freq_bucket, event_epoch);",
    "CREATE INDEX IF NOT EXISTS idx_spe_node_bucket_id ON signal_presence_events(node_id, "
    "freq_bucket, id);",
    "CREATE INDEX IF NOT EXISTS idx_spe_type_ep ON signal_presence_events(event_type, "
    "event_epoch);",
    "CREATE INDEX IF NOT EXISTS idx_spe_band_ep ON signal_presence_events(band, event_epoch);",
    "CREATE INDEX IF NOT EXISTS idx_signals_band_last_seen ON signals(band, last_seen_epoch DESC);",
    "CREATE INDEX IF NOT EXISTS idx_gr24_date_tz ON gone_reports_24h(window_date, tz_offset_min);",
    "CREATE INDEX IF NOT EXISTS idx_gr24_created ON gone_reports_24h(created_epoch DESC);",
};

// The columns a signals table of an older layout may lack, in the order they are added.
// Defaults that depend on the moment of the migration are filled in by the caller.
std::vector<std::pair<std::string, std::string>> signal_column_additions() {
  const double now = now_epoch();
  // The time goes into the column definition as a quoted literal, because ADD COLUMN in SQLite
  // refuses CURRENT_TIMESTAMP and a DEFAULT can't be a bound parameter.
  const std::string now_text = "'" + utc_now_iso() + "'";
  // fmt writes the shortest text that reads back as the same double, so the fraction of the second
  // isn't lost.
  const std::string now_epoch_text = fmt::format("{}", now);
  // These definitions leave out the NOT NULL that kSignals has, so a migrated table can hold NULL
  // where a new one can't; repair_incomplete_signals deals with such values. freq_bucket starts at
  // 0 as a mark for that repair to compute the real bucket. id and freq_mhz aren't listed: an old
  // table must already have them, and the bucket is derived from freq_mhz.
  return {
      {"sort_order", "INTEGER DEFAULT 0"},
      {"freq_bucket", "INTEGER DEFAULT 0"},
      {"band", "TEXT DEFAULT '1-1000 MHz'"},
      {"subband", "TEXT DEFAULT '1-100 MHz'"},
      {"power_db", "REAL DEFAULT -85.0"},
      {"prev_power_db", "REAL DEFAULT -85.0"},
      {"avg_power_db", "REAL DEFAULT -85.0"},
      {"peak_power_db", "REAL DEFAULT -80.0"},
      {"min_power_db", "REAL DEFAULT -95.0"},
      {"noise_floor_db", "REAL DEFAULT -95.0"},
      {"snr_db", "REAL DEFAULT 0.0"},
      {"bandwidth_khz", "REAL DEFAULT 25.0"},
      {"hits", "INTEGER DEFAULT 1"},
      {"match_tag", "TEXT DEFAULT 'NEW'"},
      {"match_ref", "TEXT DEFAULT ''"},
      {"match_sim", "REAL DEFAULT 0.0"},
      {"signal_type", "TEXT DEFAULT ''"},
      {"rf_diag", "TEXT DEFAULT ''"},
      {"signature_hash", "TEXT DEFAULT ''"},
      {"status", "TEXT DEFAULT 'ACTIVE'"},
      {"node_id", "TEXT DEFAULT 'node-1'"},
      {"lat", "REAL"},
      {"lon", "REAL"},
      {"alt", "REAL DEFAULT 0.0"},
      {"gps_mode", "TEXT DEFAULT '3D'"},
      {"first_seen", "TEXT DEFAULT " + now_text},
      {"last_seen", "TEXT DEFAULT " + now_text},
      {"first_seen_epoch", "REAL DEFAULT " + now_epoch_text},
      {"last_seen_epoch", "REAL DEFAULT " + now_epoch_text},
      {"last_sweep_id", "INTEGER DEFAULT 0"},
  };
}

std::unordered_set<std::string> table_columns(Connection& conn, std::string_view table) {
  std::unordered_set<std::string> names;
  // PRAGMA arguments cannot be bound; `table` is one of our own constant names.
  for (const Row& row : conn.execute(fmt::format("PRAGMA table_info({})", table)).rows) {
    const Value& name = row.get("name");
    if (name.is_text()) names.insert(name.text());
  }
  return names;
}

// Compares the list with the columns read once at the start, so a name must not occur twice in it:
// the second ALTER would fail on a column that now exists. The table must exist already. Table,
// name and definition are pasted into the SQL, so they have to be constants from the code, not
// outside input.
void add_missing_columns(Connection& conn, std::string_view table,
                         const std::vector<std::pair<std::string, std::string>>& columns) {
  const auto present = table_columns(conn, table);
  for (const auto& [name, definition] : columns) {
    if (present.contains(name)) continue;
    // Rows already stored take on the default in the definition, or NULL when it has none, as with
    // lat and lon.
    conn.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, name, definition));
  }
}

// Fills the gaps of rows written by older versions. Every right-hand side reads the row's
// values from before the update.
void repair_incomplete_signals(Connection& conn) {
  // One reading serves both epochs, so a row lacking both ends up first and last seen at the same
  // moment.
  const double now = now_epoch();
  // A bucket is 1/200 MHz, or 5 kHz, wide: 433.921 MHz gives 86784.2 and thus 86784, while 433.923
  // gives 86784.6 and thus 86785. A missing average, previous, peak or minimum takes the row's own
  // power first: with power_db at -60, a NULL peak becomes -60. If power_db is NULL too, both
  // become -85, so the values still agree.
  conn.execute(
      "UPDATE signals SET "
      "freq_bucket = CASE WHEN freq_bucket IS NULL OR freq_bucket = 0 "
      "THEN CAST(ROUND(freq_mhz * 200.0) AS INTEGER) ELSE freq_bucket END, "
      "power_db = COALESCE(power_db, -85.0), "
      "avg_power_db = COALESCE(avg_power_db, power_db, -85.0), "
      "prev_power_db = COALESCE(prev_power_db, power_db, -85.0), "
      "peak_power_db = COALESCE(peak_power_db, power_db, -85.0), "
      "min_power_db = COALESCE(min_power_db, power_db, -85.0), "
      "noise_floor_db = COALESCE(noise_floor_db, -95.0), "
      "snr_db = COALESCE(snr_db, 0.0), "
      "bandwidth_khz = COALESCE(bandwidth_khz, 25.0), "
      "hits = CASE WHEN hits IS NULL OR hits < 1 THEN 1 ELSE hits END, "
      "match_tag = CASE WHEN match_tag IS NULL OR match_tag = '' THEN 'NEW' ELSE match_tag END, "
      "node_id = CASE WHEN node_id IS NULL OR node_id = '' THEN 'node-1' ELSE node_id END, "
      "status = CASE WHEN status IS NULL OR status = '' THEN 'ACTIVE' ELSE status END, "
      "first_seen_epoch = COALESCE(first_seen_epoch, ?), "
      "last_seen_epoch = COALESCE(last_seen_epoch, ?) "
      "WHERE freq_bucket IS NULL OR freq_bucket = 0 OR avg_power_db IS NULL "
      "OR peak_power_db IS NULL OR snr_db IS NULL OR bandwidth_khz IS NULL OR hits IS NULL "
      "OR last_seen_epoch IS NULL OR hits < 1",
      {now, now});
}

}  // namespace

// The order of the steps matters, so put new ones where their tables and columns already exist. On
// a database with the current layout the CREATE statements change nothing and no column is added,
// but the UPDATE and DELETE statements still run at each call. It issues no BEGIN or COMMIT of its
// own.
void init_schema_sqlite(Connection& conn) {
  for (std::string_view ddl :
       {kSignals, kNodes, kHistorySnapshots, kMatchHitHistory, kNodeHistorySnapshots,
        kNodeMatchHitHistory, kSignalHistoryArchive}) {
    conn.execute(ddl);
  }
  // CREATE TABLE IF NOT EXISTS leaves an older table as it is, so its new columns have to be added
  // separately. This must come before the indexes, which name columns such as sort_order and
  // last_sweep_id.
  add_missing_columns(conn, "signals", signal_column_additions());
  add_missing_columns(conn, "nodes",
                      {{"last_sweep_id", "INTEGER DEFAULT 0"},
                       {"last_sweep_epoch", "REAL DEFAULT 0.0"},
                       {"last_heartbeat_epoch", "REAL DEFAULT 0.0"}});
  // The default covers newly added columns, but not a NULL stored in a column that was already
  // there. In SQL a comparison with NULL is never true, so such rows would drop out of any test on
  // last_sweep_id.
  conn.execute("UPDATE nodes SET last_sweep_id = 0 WHERE last_sweep_id IS NULL");
  conn.execute("UPDATE signals SET last_sweep_id = 0 WHERE last_sweep_id IS NULL");
  // Must precede the DELETE below. Rows of one node at 100, 200 and 300 MHz whose buckets are all
  // 0 would form a single group and two would be lost; repaired to 20000, 40000 and 60000, all
  // three stay.
  repair_incomplete_signals(conn);
  // Keeps the newest row, by id, for each node and bucket. With ids 3 and 9 both on node-1 and
  // bucket 86784, row 3 goes, and its hits and first_seen are not merged into row 9.
  conn.execute(
      "DELETE FROM signals WHERE id NOT IN "
      "(SELECT MAX(id) FROM signals GROUP BY node_id, freq_bucket)");
  backfill_node_history_locked(conn);
  // The first entry is the unique index on node_id and freq_bucket; SQLite refuses to create it
  // while duplicates remain, which is why it waits for the DELETE.
  for (std::string_view ddl : kMainIndexes) conn.execute(ddl);
  conn.execute(kSignalChangeEvents);
  for (std::string_view ddl : kEventIndexes) conn.execute(ddl);
  conn.execute(kSignalPresenceEvents);
  // Has to come before kPresenceIndexes, whose last two entries index this table.
  conn.execute(kGoneReports24h);
  for (std::string_view ddl : kPresenceIndexes) conn.execute(ddl);
}

}  // namespace quellor::storage
