// Databases of older layouts, built here from their old table definitions, are brought to the
// current layout by one start; a second start changes nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "ingest/ingest.hpp"
#include "storage/db_error.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using testing_support::dump;
using testing_support::open_db;
using testing_support::ScratchDb;

// Builds a scratch database with raw SQL in an old layout, starts the storage layer on it and
// checks the resulting tables, rows and console output. The migrations run inside open_db, so
// start_and_capture opens and at once closes the database and returns what was printed meanwhile.
// The raw connection is closed first, and every later look at the data needs an open of its own.
// Three of the tests dump the contents and compare them with a later dump, to show that a start
// repeats or loses nothing. The last one expects the start to fail and looks at the untouched
// table through a raw connection.
std::string start_and_capture(const DbConfig& config) {
  testing::internal::CaptureStdout();
  try {
    open_db(config).reset();
  } catch (...) {
    // The capture has to end on this path too: GoogleTest allows one stdout capture at a time, and
    // an open one would swallow the output of the tests that follow.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// The console lines without their "[HH:MM:SS] " prefixes.
std::vector<std::string> console_texts(const std::string& out) {
  // Empty output gives an empty list, and a last line without a newline is still kept. Blank lines
  // between others stay as empty strings.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The prefix is 11 characters long: the bracket at 0, eight of time, the bracket at 9 and a
    // blank. Other lines pass unchanged, so a message without a time would still show up in a
    // comparison.
    if (line.size() > 11 && line[0] == '[' && line[9] == ']') line = line.substr(11);
    lines.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

TEST(SqliteMigration, OldLayoutIsRepairedDeduplicatedAndBackfilledInOneStart) {
  ScratchDb scratch("sqlite");
  {
    // Lives only in this block, so the old tables are complete and the connection closed before
    // the first start.
    auto old = scratch.raw_connection();
    // Has 17 columns, no key over node and bucket, and lacks band, subband, previous and minimum
    // power among others. Almost everything may be NULL, which is what lets the incomplete rows
    // below exist.
    old->execute(
        "CREATE TABLE signals (id INTEGER PRIMARY KEY AUTOINCREMENT, freq_mhz REAL, "
        "freq_bucket INTEGER, power_db REAL, avg_power_db REAL, peak_power_db REAL, "
        "noise_floor_db REAL, snr_db REAL, bandwidth_khz REAL, hits INTEGER, match_tag TEXT, "
        "node_id TEXT, status TEXT, first_seen TEXT, last_seen TEXT, last_seen_epoch REAL, "
        "last_sweep_id INTEGER)");
    old->execute(
        "CREATE TABLE nodes (node_id TEXT PRIMARY KEY, lat REAL, lon REAL, "
        "last_seen TEXT, last_sweep_id INTEGER)");
    old->execute(
        "CREATE TABLE history_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "label TEXT, created_at TEXT, created_epoch REAL)");
    // Archive rows name their node, which makes per-node history possible; the old layout has no
    // table for it.
    old->execute(
        "CREATE TABLE signal_history_archive (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "snapshot_id INTEGER, freq_mhz REAL, band TEXT, subband TEXT, match_tag TEXT, "
        "hits INTEGER, power_db REAL, avg_power_db REAL, peak_power_db REAL, "
        "reception_state TEXT, node_id TEXT, recorded_epoch REAL)");
    // Buckets are the frequency times 200: 433.92 gives 86784 and 100.0 gives 20000. Id 1 becomes
    // a duplicate only once its bucket is repaired, so the repair has to come before the removal
    // of duplicates. Id 5 ends up in the same bucket as ids 3 and 4 but stays, because its empty
    // node id becomes "node-1".
    old->execute_many(
        "INSERT INTO signals (id, freq_mhz, freq_bucket, power_db, avg_power_db, peak_power_db, "
        "noise_floor_db, snr_db, bandwidth_khz, hits, match_tag, node_id, status, first_seen, "
        "last_seen, last_seen_epoch, last_sweep_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 't', 't', ?, ?)",
        {
            // Incomplete; after repair a duplicate of id 2 (node-1, 86784) with a smaller id.
            {1, 433.92, 0, -70.0, Value(), Value(), Value(), Value(), Value(), Value(), Value(),
             "node-1", "", Value(), Value()},
            {2, 433.92, 86784, -60.0, -61.0, -55.0, -90.0, 3.0, 12.5, 5, "KEY", "node-1", "ACTIVE",
             100.0, 4},
            // Duplicates per node and bucket: the larger id survives.
            {3, 100.0, 20000, -50.0, -50.0, -50.0, -95.0, 0.0, 25.0, 1, "A", "b", "ACTIVE", 100.0,
             1},
            {4, 100.0, 20000, -51.0, -51.0, -51.0, -95.0, 0.0, 25.0, 2, "A", "b", "ACTIVE", 100.0,
             2},
            // Incomplete without a duplicate: repaired in place.
            {5, 100.0, Value(), Value(), Value(), Value(), Value(), Value(), Value(), 0, "", "",
             Value(), Value(), Value()},
        });
    old->execute("INSERT INTO nodes (node_id, last_seen, last_sweep_id) VALUES ('b', 't', NULL)");
    old->execute(
        "INSERT INTO history_snapshots (id, label, created_at, created_epoch) "
        "VALUES (1, 'old', 't', 1000.0)");
    // All three rows belong to snapshot 1. The NULL hits of the second one must count as 1 when
    // the node totals are built.
    old->execute_many(
        "INSERT INTO signal_history_archive (snapshot_id, freq_mhz, band, subband, match_tag, "
        "hits, power_db, avg_power_db, peak_power_db, reception_state, node_id, recorded_epoch) "
        "VALUES (1, 1.0, '1-1000 MHz', 's', 'T', ?, -70.0, -70.0, -65.0, ?, ?, 1000.0)",
        {{2, "RECEIVING", "a"}, {Value(), "PASSED", "a"}, {4, "PASSED", "b"}});
  }

  // Taken before the start, so that times filled in by the migration can be told from old ones
  // such as 100.0.
  const double before = now_epoch();
  // On SQLite the whole migration runs without a console line, unlike on MySQL.
  EXPECT_EQ(start_and_capture(scratch.config()), "");
  auto db = open_db(scratch.config());
  db->with_conn([&](Connection& c) {
    std::set<std::string> columns;
    for (const Row& r : c.execute("PRAGMA table_info(signals)").rows) {
      columns.insert(r.at("name").text());
    }
    // A set of 32 names against 17 in the old table. A new column in `signals` needs a new number
    // here.
    EXPECT_EQ(columns.size(), 32u);
    for (const char* name : {"sort_order", "subband", "prev_power_db", "min_power_db",
                             "signature_hash", "first_seen_epoch", "last_sweep_id", "rf_diag"}) {
      EXPECT_TRUE(columns.contains(name)) << name;
    }

    const auto rows =
        c.execute(
             "SELECT id, node_id, freq_bucket, power_db, avg_power_db, prev_power_db, "
             "peak_power_db, "
             "min_power_db, noise_floor_db, snr_db, bandwidth_khz, hits, match_tag, status, "
             "last_sweep_id, sort_order, band FROM signals ORDER BY id")
            .rows;
    // Ids 2, 4 and 5 are left of the five.
    ASSERT_EQ(rows.size(), 3u);
    // Values that were present stay. Columns that the old table lacked get fixed defaults, not
    // values worked out from the row: previous power is -85 although power is -60.
    EXPECT_EQ(rows[0].values(),
              (std::vector<Value>{2, "node-1", 86784, -60.0, -61.0, -85.0, -55.0, -95.0, -90.0, 3.0,
                                  12.5, 5, "KEY", "ACTIVE", 4, 0, "1-1000 MHz"}));
    EXPECT_EQ(rows[1].at("id").as_int(), 4);
    // Each gap is filled: power, average and peak with -85, noise floor with -95, bandwidth with
    // 25. Zero hits become 1, and an empty tag becomes NEW.
    EXPECT_EQ(rows[2].values(),
              (std::vector<Value>{5, "node-1", 20000, -85.0, -85.0, -85.0, -85.0, -95.0, -95.0, 0.0,
                                  25.0, 1, "NEW", "ACTIVE", 0, 0, "1-1000 MHz"}));
    // Neither time was known for id 5, so both are set to the time of the start; one second of
    // slack allows for rounding.
    const Row epochs =
        c.execute("SELECT first_seen_epoch, last_seen_epoch FROM signals WHERE id = 5").rows.at(0);
    EXPECT_GE(epochs.at("last_seen_epoch").double_value(), before - 1);
    EXPECT_GE(epochs.at("first_seen_epoch").double_value(), before - 1);

    const Row node = c.execute(
                          "SELECT last_sweep_id, last_sweep_epoch, last_heartbeat_epoch "
                          "FROM nodes")
                         .rows.at(0);
    // The NULL sweep number becomes 0, and the two epoch columns, new to this table, start at 0.0.
    EXPECT_EQ(node.values(), (std::vector<Value>{0, 0.0, 0.0}));

    const auto history = c.execute(
                              "SELECT node_id, total_signals, steady_count, total_hits, "
                              "receiving_count, recorded_epoch FROM node_history_snapshots "
                              "ORDER BY node_id")
                             .rows;
    ASSERT_EQ(history.size(), 2u);
    // Node a has two archive rows with 2 + 1 hits, one of them receiving; node b has one passed
    // row with 4. The time is that of the snapshot, not of the migration.
    EXPECT_EQ(history[0].values(), (std::vector<Value>{"a", 2, 2, 3, 1, 1000.0}));
    EXPECT_EQ(history[1].values(), (std::vector<Value>{"b", 1, 1, 4, 0, 1000.0}));
    // Counts only indexes named with the prefix; those SQLite makes itself for keys start with
    // `sqlite_`. Adding an index to the schema changes this number.
    EXPECT_EQ(c.execute("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                        "AND name LIKE 'idx_%'")
                  .rows.at(0)[0]
                  .as_int(),
              29);
  });
  // The dump is compared with one taken after a further start. A second backfill or newly stamped
  // times would make the two differ.
  const auto first = db->with_conn([](Connection& c) { return dump(c, false); });
  db.reset();

  EXPECT_EQ(start_and_capture(scratch.config()), "");
  db = open_db(scratch.config());
  EXPECT_EQ(db->with_conn([](Connection& c) { return dump(c, false); }), first);
}

TEST(MysqlMigration, IntCountersAreWidenedAndMissingColumnsAndIndexesAdded) {
  // Stands before the scratch database, which needs a MySQL server.
  QUELLOR_REQUIRE_MYSQL();
  ScratchDb scratch("mysql");
  {
    auto old = scratch.raw_connection();
    // Already has the unique key over node and bucket, so the index migration must not report that
    // one. The counters are INT, and the sweep number, signal type and diagnosis columns are
    // absent.
    old->execute(
        "CREATE TABLE signals (id BIGINT AUTO_INCREMENT PRIMARY KEY, sort_order INT DEFAULT 0, "
        "freq_mhz DOUBLE NOT NULL, freq_bucket BIGINT NOT NULL, band VARCHAR(32) NOT NULL, "
        "subband VARCHAR(32) NOT NULL, power_db DOUBLE NOT NULL, prev_power_db DOUBLE NOT NULL, "
        "avg_power_db DOUBLE NOT NULL, peak_power_db DOUBLE NOT NULL, "
        "min_power_db DOUBLE NOT NULL, noise_floor_db DOUBLE DEFAULT -95.0, "
        "snr_db DOUBLE DEFAULT 0.0, bandwidth_khz DOUBLE DEFAULT 25.0, hits INT DEFAULT 1, "
        "match_tag VARCHAR(128) DEFAULT 'NEW', match_ref VARCHAR(255) DEFAULT '', "
        "match_sim DOUBLE DEFAULT 0.0, signature_hash VARCHAR(128) DEFAULT '', "
        "status VARCHAR(32) DEFAULT 'ACTIVE', node_id VARCHAR(128) DEFAULT 'node-1', lat DOUBLE, "
        "lon DOUBLE, alt DOUBLE DEFAULT 0.0, gps_mode VARCHAR(32) DEFAULT '3D', "
        "first_seen VARCHAR(64) NOT NULL, last_seen VARCHAR(64) NOT NULL, "
        "first_seen_epoch DOUBLE NOT NULL, last_seen_epoch DOUBLE NOT NULL, "
        "UNIQUE KEY idx_signals_node_bucket (node_id, freq_bucket)"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    old->execute(
        "CREATE TABLE nodes (node_id VARCHAR(128) NOT NULL PRIMARY KEY, lat DOUBLE, "
        "lon DOUBLE, last_seen VARCHAR(64) NOT NULL, meta_json MEDIUMTEXT, "
        "last_sweep_id INT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    // Mixes INT, SMALLINT and TINYINT, since all three integer types have to be widened.
    old->execute(
        "CREATE TABLE history_snapshots (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
        "label VARCHAR(255) NOT NULL, source VARCHAR(64) DEFAULT 'MANUAL', "
        "created_at VARCHAR(64) NOT NULL, created_epoch DOUBLE NOT NULL, "
        "total_signals INT DEFAULT 0, receiving_count INT DEFAULT 0, passed_count INT DEFAULT 0, "
        "total_hits INT DEFAULT 0, avg_power_db DOUBLE, peak_power_db DOUBLE, "
        "band_1_1000_hits INT DEFAULT 0, band_1000_2000_hits SMALLINT DEFAULT 0, "
        "band_2000_6000_hits TINYINT DEFAULT 0) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    // The hits are 2147483647, the largest value of a signed INT, so one more would not fit unless
    // the column is widened.
    old->execute(
        "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, "
        "prev_power_db, avg_power_db, peak_power_db, min_power_db, hits, first_seen, "
        "last_seen, first_seen_epoch, last_seen_epoch) VALUES (433.92, 86784, "
        "'1-1000 MHz', '400-500 MHz', -70, -70, -70, -60, -80, 2147483647, 't', 't', "
        "1.0, 1.0)");
    old->execute("INSERT INTO nodes (node_id, last_seen) VALUES ('a', 't')");
  }

  const auto lines = console_texts(start_and_capture(scratch.config()));
  // The order of the lines is the order of the steps. Only the three tables that existed are
  // listed as converted. Ten columns are widened, 2 in signals, 1 in nodes and 7 in
  // history_snapshots; the message names eight and ends in dots.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MySQL collation migration applied (utf8mb4_nopad_bin): signals, nodes, "
                       "history_snapshots",
                       "MySQL sweep column migration applied: signals.last_sweep_id, "
                       "signals.signal_type, signals.rf_diag, nodes.last_sweep_epoch, "
                       "nodes.last_heartbeat_epoch",
                       "MySQL BIGINT migration applied (10 columns): signals.sort_order, "
                       "signals.hits, nodes.last_sweep_id, history_snapshots.total_signals, "
                       "history_snapshots.receiving_count, history_snapshots.passed_count, "
                       "history_snapshots.total_hits, history_snapshots.band_1_1000_hits ...",
                       "MySQL index migration applied: signals.idx_signals_node_sweep, "
                       "signals.idx_signals_band_last_seen",
                   }));

  auto db = open_db(scratch.config());
  db->write_txn([](Connection& c) {
    const Row hits = c.execute(
                          "SELECT COLUMN_TYPE AS t, COLUMN_DEFAULT AS d "
                          "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                          "AND TABLE_NAME = 'signals' AND COLUMN_NAME = 'hits'")
                         .rows.at(0);
    // Only the type name is compared, because some servers add a display width, as in bigint(20).
    EXPECT_EQ(hits.at("t").text().substr(0, 6), "bigint");
    // Changing a column type in MySQL drops a default that is not stated again, so the old one is
    // checked too. The catalog returns it as text.
    EXPECT_EQ(hits.at("d"), Value("1"));
    // Looks at every table of the database, not just the three old ones; gone_reports_24h is the
    // one exception.
    EXPECT_EQ(c.execute("SELECT COUNT(*) AS n FROM information_schema.COLUMNS "
                        "WHERE TABLE_SCHEMA = DATABASE() AND DATA_TYPE IN ('int', 'smallint', "
                        "'tinyint') AND TABLE_NAME <> 'gone_reports_24h'")
                  .rows.at(0)[0]
                  .as_int(),
              0);
    // Counters now hold values beyond 32 bits; the NULL sweep number was set to 0.
    c.execute("UPDATE signals SET hits = hits + 5000000000");
    // 2147483647 + 5000000000 = 7147483647.
    EXPECT_EQ(c.execute("SELECT hits FROM signals").rows.at(0)[0].as_int(), 7147483647LL);
    EXPECT_EQ(c.execute("SELECT last_sweep_id FROM nodes").rows.at(0)[0].as_int(), 0);
  });
  // Taken after the update, so the next start must also leave the large counter as it is.
  const auto first = db->with_conn([](Connection& c) { return dump(c, true); });
  db.reset();

  EXPECT_EQ(start_and_capture(scratch.config()), "");
  db = open_db(scratch.config());
  EXPECT_EQ(db->with_conn([](Connection& c) { return dump(c, true); }), first);
}

// A database of an earlier server: the same tables in the database's default collation,
// utf8mb4_general_ci, under which "Alpha" and "ALPHA" are one node.
TEST(MysqlMigration, TablesInTheDefaultCollationBecomeBinaryAndKeepTheirRows) {
  QUELLOR_REQUIRE_MYSQL();
  ScratchDb scratch("mysql");
  // Starts from the current layout and then turns only the collation back, so the collation line
  // is the one message the next start should print.
  auto db = open_db(scratch.config());
  ingest::ingest_text(*db, R"({"node_id": "Alpha", "signals": [{"freq_mhz": 433.92}]})");
  db->write_txn([](Connection& c) {
    for (std::string_view t : SCHEMA_TABLES) {
      // ALTER TABLE commits implicitly in MySQL, so a failure halfway would leave the earlier
      // tables converted despite the transaction.
      c.execute(fmt::format(
          "ALTER TABLE {} CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", t));
    }
  });
  // Taken while the tables are still in the old collation, with the ingested node and signal in
  // them; the migrated tables must give the same dump.
  const auto before = db->with_conn([](Connection& c) { return dump(c, true); });
  db.reset();

  EXPECT_EQ(console_texts(start_and_capture(scratch.config())),
            (std::vector<std::string>{
                "MySQL collation migration applied (utf8mb4_nopad_bin): signals, nodes, "
                "history_snapshots, match_hit_history, node_history_snapshots, "
                "node_match_hit_history, signal_history_archive, signal_change_events, "
                "signal_presence_events, gone_reports_24h"}));
  db = open_db(scratch.config());
  EXPECT_EQ(db->with_conn([](Connection& c) { return dump(c, true); }), before);

  // Under the old collation this id would equal "Alpha" and meet its existing rows. Now it must
  // create a node and a signal of its own, though the frequency is the same.
  ingest::ingest_text(*db, R"({"node_id": "ALPHA", "signals": [{"freq_mhz": 433.92}]})");
  db->with_conn([](Connection& c) {
    // Number columns have a NULL collation, for which `<>` is not true, so only text columns are
    // counted.
    EXPECT_EQ(c.execute("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                        "DATABASE() AND COLLATION_NAME <> 'utf8mb4_nopad_bin'")
                  .rows.at(0)[0]
                  .as_int(),
              0);
    for (const char* table : {"nodes", "signals"}) {
      std::vector<std::string> ids;
      for (const Row& r :
           c.execute(std::string("SELECT node_id FROM ") + table + " ORDER BY node_id").rows) {
        ids.push_back(r[0].text());
      }
      // Binary order puts the capital L before the small one, hence ALPHA first.
      EXPECT_EQ(ids, (std::vector<std::string>{"ALPHA", "Alpha"})) << table;
    }
  });
}

// Keys that are distinct now but would be one under the new collation stop start-up with a
// message naming them, and nothing is converted, merged or dropped.
TEST(MysqlMigration, KeysTheNewCollationWouldMergeStopStartUp) {
  QUELLOR_REQUIRE_MYSQL();
  ScratchDb scratch("mysql");
  {
    auto old = scratch.raw_connection();
    // A legacy node table in cp932, where the NEC and the IBM code of "Ⅰ" (U+2160) are two ids;
    // in utf8mb4 they are the same text.
    old->execute(
        "CREATE TABLE nodes (node_id VARCHAR(128) NOT NULL PRIMARY KEY, lat DOUBLE, lon DOUBLE, "
        "alt DOUBLE DEFAULT 0.0, gps_mode VARCHAR(32) DEFAULT '3D', "
        "status VARCHAR(32) DEFAULT 'ONLINE', last_seen VARCHAR(64) NOT NULL, "
        "meta_json MEDIUMTEXT, last_sweep_id BIGINT DEFAULT 0, "
        "last_sweep_epoch DOUBLE DEFAULT 0.0, last_heartbeat_epoch DOUBLE DEFAULT 0.0) "
        "ENGINE=InnoDB DEFAULT CHARSET=cp932 COLLATE=cp932_bin");
    // UNHEX writes the raw bytes; as ordinary text both ids would arrive as the same character.
    // The binary collation accepts them as two primary keys. The third row conflicts with nothing
    // and shows that one clash is enough to stop the start.
    old->execute(
        "INSERT INTO nodes (node_id, last_seen) VALUES (UNHEX('8754'), 't'), "
        "(UNHEX('FA4A'), 't'), ('rx-1', 't')");
  }
  try {
    start_and_capture(scratch.config());
    // Reached only if the start did not throw; without it the test would pass silently.
    ADD_FAILURE() << "start-up went on";
  } catch (const DbError& e) {
    // The whole text is compared because it is what an operator has to work with: table, key, the
    // merged value and the number of rows.
    EXPECT_EQ(std::string(e.what()),
              "MySQL collation migration to utf8mb4_nopad_bin refused: rows that differ now "
              "would be one key under the new collation; resolve them first. "
              "table nodes key PRIMARY (node_id): ('\u2160') in 2 rows");
  }
  // A raw connection, as open_db would refuse this database again. The old collation and all three
  // rows must still be there.
  auto conn = scratch.raw_connection();
  EXPECT_EQ(conn->execute("SELECT TABLE_COLLATION FROM information_schema.TABLES "
                          "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'nodes'")
                .rows.at(0)[0],
            Value("cp932_bin"));
  EXPECT_EQ(conn->execute("SELECT COUNT(*) FROM nodes").rows.at(0)[0].as_int(), 3);

  // A PAD SPACE collation would fold trailing blanks: refused the same way.
  conn->execute("DELETE FROM nodes");
  // Works only on the emptied table: with the two ids still in it, the conversion itself would hit
  // a duplicate primary key.
  conn->execute("ALTER TABLE nodes CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin");
  // Two ids that differ in one trailing blank, which the NOPAD collation keeps apart.
  conn->execute("INSERT INTO nodes (node_id, last_seen) VALUES ('RX-1', 't'), ('RX-1 ', 't')");
  // Called directly with another target, since start-up converts to utf8mb4_nopad_bin. The target
  // utf8mb4_bin ignores trailing blanks when comparing, so both ids would become one key.
  EXPECT_THROW(migrate_mysql_collation_locked(*conn, "utf8mb4_bin"), DbError);
  EXPECT_EQ(conn->execute("SELECT COUNT(*) FROM nodes").rows.at(0)[0].as_int(), 2);
}

}  // namespace
}  // namespace quellor::storage
