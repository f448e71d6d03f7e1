// Schema creation on both backends: the exact tables, indexes and foreign keys, idempotent
// restarts, cascading deletes and the per-node history backfill.
#include "storage/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "storage/text_widths.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using testing_support::BackendTest;
using testing_support::dump;
using testing_support::open_db;

// Checks the schema that opening the storage object leaves behind, by reading the catalogs of
// SQLite and MySQL and comparing them with expected sets. The single-backend tests pin tables,
// indexes, foreign keys, collations and column widths, while the parameterized ones run the same
// steps on both engines. Rows are written through one storage object, which is closed and reopened
// wherever the work done at start is under test. The helper here reads the first column of a query
// into a set, so row order and duplicates drop out of a comparison.
std::set<std::string> names(Connection& c, const std::string& sql) {
  std::set<std::string> out;
  for (const Row& r : c.execute(sql).rows) out.insert(r[0].text());
  return out;
}

// Compared for equality with the catalog on both backends, so a table added to or dropped from the
// schema fails the tests until this set follows.
const std::set<std::string> kTables = {"signals",
                                       "nodes",
                                       "history_snapshots",
                                       "match_hit_history",
                                       "node_history_snapshots",
                                       "node_match_hit_history",
                                       "signal_history_archive",
                                       "signal_change_events",
                                       "signal_presence_events",
                                       "gone_reports_24h"};

// The full set holds for SQLite; the MySQL test derives its own expectation from a copy, so an
// index added on both backends is entered only here.
const std::set<std::string> kIndexes = {"idx_signals_node_bucket",
                                        "idx_signals_band_freq",
                                        "idx_signals_band_power",
                                        "idx_signals_match_tag",
                                        "idx_signals_node_id",
                                        "idx_signals_node_sweep",
                                        "idx_signals_last_seen_ep",
                                        "idx_signals_status_seen",
                                        "idx_signals_sort_order",
                                        "idx_signals_band_last_seen",
                                        "idx_hist_snap_ep",
                                        "idx_mhh_snap_tag",
                                        "idx_mhh_tag_ep",
                                        "idx_nhs_snap_node",
                                        "idx_nhs_node_ep",
                                        "idx_nmhh_snap_node_tag",
                                        "idx_nmhh_node_tag_ep",
                                        "idx_sha_snap",
                                        "idx_sha_ep_node",
                                        "idx_sce_ep_node",
                                        "idx_sce_ep_id",
                                        "idx_sce_node_bucket_ep",
                                        "idx_spe_ep_node",
                                        "idx_spe_node_bucket_ep",
                                        "idx_spe_node_bucket_id",
                                        "idx_spe_type_ep",
                                        "idx_spe_band_ep",
                                        "idx_gr24_date_tz",
                                        "idx_gr24_created"};

// The schema is created while the storage object opens, so stdout is captured around that call
// alone. On SQLite a first start must print nothing at all.
TEST(SqliteSchema, EmptyFileGetsExactlyTheTenTablesAnd29Indexes) {
  // Declared before the storage object so that it is destroyed after it: the connections are gone
  // before the directory with the database file is removed.
  testing_support::ScratchDb scratch("sqlite");
  testing::internal::CaptureStdout();
  auto db = open_db(scratch.config());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  db->with_conn([](Connection& c) {
    // SQLite keeps its internal tables under the reserved sqlite_ prefix, so they are filtered out
    // before the exact comparison.
    EXPECT_EQ(names(c,
                    "SELECT name FROM sqlite_master WHERE type = 'table' "
                    "AND name NOT LIKE 'sqlite_%'"),
              kTables);
    // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY constraints are named
    // sqlite_autoindex_ and are left out; only explicitly created ones count.
    EXPECT_EQ(names(c,
                    "SELECT name FROM sqlite_master WHERE type = 'index' "
                    "AND name NOT LIKE 'sqlite_autoindex_%'"),
              kIndexes);
    // Ties the SCHEMA_TABLES constant to the database: a name in it without a table makes the
    // query fail, and a table that starts with rows fails the count.
    for (std::string_view t : SCHEMA_TABLES) {
      EXPECT_EQ(c.execute("SELECT COUNT(*) FROM " + std::string(t)).rows.at(0)[0].as_int(), 0) << t;
    }
    // SQLite stores the text of the statement, so this pins uniqueness and column order as well as
    // the name. Even a change of spacing in the column list would fail here.
    EXPECT_EQ(
        c.execute("SELECT sql FROM sqlite_master WHERE name = 'idx_signals_node_bucket'")
            .rows.at(0)[0],
        Value("CREATE UNIQUE INDEX idx_signals_node_bucket ON signals(node_id, freq_bucket)"));
  });
}

// Covers the MySQL side of creation, including what a first start prints. The index set differs
// slightly from SQLite's, and the foreign keys are checked by name and delete rule.
TEST(MysqlSchema, FreshDatabaseGetsTablesIndexesAndNamedForeignKeys) {
  // Must stay in the test body and come first: the macro leaves the function on skip or failure,
  // and the ScratchDb constructor dereferences the server configuration without testing that it is
  // present.
  QUELLOR_REQUIRE_MYSQL();
  testing_support::ScratchDb scratch("mysql");
  testing::internal::CaptureStdout();
  auto db = open_db(scratch.config());
  const std::string out = testing::internal::GetCapturedStdout();
  // Even on an empty database this index is reported as a migration, so the message is expected
  // here. The search starts at the closing bracket so that the text before it doesn't matter.
  EXPECT_NE(out.find("] MySQL index migration applied: signals.idx_signals_band_last_seen\n"),
            std::string::npos)
      << out;
  // The messages about the sweep column and BIGINT must not show up on a fresh database, unlike
  // the index message above.
  EXPECT_EQ(out.find("sweep column"), std::string::npos) << out;
  EXPECT_EQ(out.find("BIGINT"), std::string::npos) << out;
  db->with_conn([](Connection& c) {
    EXPECT_EQ(names(c,
                    "SELECT TABLE_NAME FROM information_schema.TABLES "
                    "WHERE TABLE_SCHEMA = DATABASE()"),
              kTables);
    // MySQL has no idx_signals_status_seen, and it lists each primary key as an index called
    // PRIMARY. The set holds that name once, however many tables have one.
    std::set<std::string> expected = kIndexes;
    expected.erase("idx_signals_status_seen");
    expected.insert("PRIMARY");
    EXPECT_EQ(names(c,
                    "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS "
                    "WHERE TABLE_SCHEMA = DATABASE()"),
              expected);
    // Joins table, constraint name and delete rule into one string, so a renamed key, a missing
    // one or a rule other than CASCADE each shows up as a difference.
    EXPECT_EQ(names(c,
                    "SELECT CONCAT(TABLE_NAME, ':', CONSTRAINT_NAME, ':', DELETE_RULE) "
                    "FROM information_schema.REFERENTIAL_CONSTRAINTS "
                    "WHERE CONSTRAINT_SCHEMA = DATABASE()"),
              (std::set<std::string>{"match_hit_history:fk_mhh_snap:CASCADE",
                                     "node_history_snapshots:fk_nhs_snap:CASCADE",
                                     "node_match_hit_history:fk_nmhh_snap:CASCADE",
                                     "signal_history_archive:fk_sha_snap:CASCADE"}));
    // Selects only tables that break the rule, so the expected result is empty and a failure
    // message names the offending table with its engine and collation.
    EXPECT_EQ(names(c,
                    "SELECT DISTINCT CONCAT(TABLE_NAME, ' ', ENGINE, ' ', TABLE_COLLATION) "
                    "FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                    "AND (ENGINE <> 'InnoDB' OR TABLE_COLLATION NOT LIKE 'utf8mb4%')"),
              std::set<std::string>{});
    // DATA_TYPE carries the bare type without display width or sign, so the comparison is with
    // plain int.
    EXPECT_EQ(names(c,
                    "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                    "DATABASE() AND TABLE_NAME = 'gone_reports_24h' "
                    "AND COLUMN_NAME = 'tz_offset_min'"),
              std::set<std::string>{"int"});
  });
}

TEST(MysqlSchema, TextColumnsAreBinaryAndAsWideAsTheIngestCutsTexts) {
  QUELLOR_REQUIRE_MYSQL();
  testing_support::ScratchDb scratch("mysql");  // the database's default is utf8mb4_general_ci
  auto db = open_db(scratch.config());
  db->with_conn([](Connection& c) {
    // Merges the collations of the text columns with the table defaults. A table that inherited
    // the database default would add utf8mb4_general_ci as a second entry and fail, as would a
    // single column that differs.
    EXPECT_EQ(names(c,
                    "SELECT DISTINCT COLLATION_NAME FROM information_schema.COLUMNS "
                    "WHERE TABLE_SCHEMA = DATABASE() AND COLLATION_NAME IS NOT NULL "
                    "UNION SELECT DISTINCT TABLE_COLLATION FROM information_schema.TABLES "
                    "WHERE TABLE_SCHEMA = DATABASE()"),
              std::set<std::string>{"utf8mb4_nopad_bin"});
    // Every column that takes client text, with the width the ingest cuts it to.
    const struct {
      const char* column;
      std::size_t width;
    } widths[] = {
        {"signals.node_id", NODE_ID_WIDTH},
        {"signals.status", STATUS_WIDTH},
        {"signals.gps_mode", GPS_MODE_WIDTH},
        {"signals.first_seen", TIME_TEXT_WIDTH},
        {"signals.last_seen", TIME_TEXT_WIDTH},
        {"signals.match_tag", MATCH_TAG_WIDTH},
        {"signals.match_ref", MATCH_REF_WIDTH},
        {"signals.signal_type", SIGNAL_TYPE_WIDTH},
        {"signals.rf_diag", RF_DIAG_WIDTH},
        {"signals.signature_hash", SIGNATURE_HASH_WIDTH},
        {"nodes.node_id", NODE_ID_WIDTH},
        {"nodes.status", STATUS_WIDTH},
        {"nodes.gps_mode", GPS_MODE_WIDTH},
        {"signal_change_events.node_id", NODE_ID_WIDTH},
        {"signal_change_events.match_tag", MATCH_TAG_WIDTH},
        {"signal_change_events.recorded_at", TIME_TEXT_WIDTH},
        {"signal_presence_events.node_id", NODE_ID_WIDTH},
        {"signal_presence_events.match_tag", MATCH_TAG_WIDTH},
        {"signal_presence_events.last_seen_at", TIME_TEXT_WIDTH},
        {"signal_history_archive.node_id", NODE_ID_WIDTH},
        {"node_history_snapshots.node_id", NODE_ID_WIDTH},
        {"node_match_hit_history.node_id", NODE_ID_WIDTH},
    };
    // CHARACTER_MAXIMUM_LENGTH counts characters, not bytes, so the width constants are compared
    // as character counts. A column narrower or wider than its constant fails.
    for (const auto& w : widths) {
      const auto rows = c.execute(
                             "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
                             "WHERE TABLE_SCHEMA = DATABASE() "
                             "AND CONCAT(TABLE_NAME, '.', COLUMN_NAME) = ?",
                             {w.column})
                            .rows;
      // Guards the access to the first row and catches a misspelt table or column in the list. A
      // failed ASSERT here returns from the lambda only, so the remaining entries are skipped.
      ASSERT_EQ(rows.size(), 1u) << w.column;
      EXPECT_EQ(rows[0][0].as_int(), static_cast<std::int64_t>(w.width)) << w.column;
    }
  });
}

// Each test gets its own scratch database from the base fixture, once per backend, so tests may
// use fixed ids without clashing.
class SchemaTest : public BackendTest {};

// Keys, exact filters and sorts see texts as bytes: no folding of case, accents, emoji or
// trailing blanks, and byte order (code point order) when sorted.
TEST_P(SchemaTest, TextKeysCompareAndSortByteForByte) {
  auto db = open_db(config());
  // Each id is there to collide under some looser collation: a with A by case, with á by accent,
  // with the blank-ended one by padding, and the two emoji with each other.
  const std::vector<std::string> ids = {"a", "A", "á", "a ", "📡", "🛰", "Z"};
  db->write_txn([&](Connection& c) {
    for (const std::string& id : ids) {
      c.execute("INSERT INTO nodes (node_id, last_seen) VALUES (?, 't')", {id});
    }
  });
  db->with_conn([&](Connection& c) {
    std::vector<std::string> sorted;
    // For these ids byte order gives A, Z, a, a with a blank, á and then the emoji, whereas a
    // case-folding collation would put Z after the forms of a.
    for (const Row& r : c.execute("SELECT node_id FROM nodes ORDER BY node_id").rows) {
      sorted.push_back(r[0].text());
    }
    // std::string compares its characters as unsigned bytes, so a plain sort yields the order the
    // database must return, with non-ASCII text after ASCII.
    std::vector<std::string> expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    // Each lookup must find its own row and no other. If trailing blanks were ignored, searching
    // for a would also return the blank-ended id.
    for (const std::string& id : ids) {
      const auto rows = c.execute("SELECT node_id FROM nodes WHERE node_id = ?", {id}).rows;
      ASSERT_EQ(rows.size(), 1u) << id;
      EXPECT_EQ(rows[0][0].text(), id);
    }
    // DISTINCT groups by the column's collation, so any folding would bring the count below 7.
    EXPECT_EQ(c.execute("SELECT COUNT(DISTINCT node_id) FROM nodes").rows.at(0)[0].as_int(),
              static_cast<std::int64_t>(ids.size()));
  });
}

TEST_P(SchemaTest, SecondStartChangesNothing) {
  auto db = open_db(config());
  // The archive row refers to snapshot 1 because the snapshot inserted just before it is the first
  // in a fresh database and gets that id.
  db->write_txn([](Connection& c) {
    c.execute(
        "INSERT INTO history_snapshots (label, created_at, created_epoch) "
        "VALUES ('s', '2024-01-01T00:00:00Z', 1704067200.0)");
    c.execute(
        "INSERT INTO signal_history_archive (snapshot_id, freq_mhz, band, subband, "
        "match_tag, hits, power_db, avg_power_db, peak_power_db, reception_state, node_id, "
        "recorded_epoch) VALUES (1, 433.92, '1-1000 MHz', '400-500 MHz', 'KEY', 3, -70.0, "
        "-71.0, -60.0, 'RECEIVING', 'a', 1704067200.0)");
  });
  // The old object is released before a new one opens on the same database, as in a real restart;
  // assigning directly would construct the second while the first was still open.
  db.reset();
  db = open_db(config());  // first start with data: backfills the snapshot
  // The dump is taken after the backfilling start, so it already includes the derived rows.
  // Comparing with a dump from before that start would fail on those additions.
  const auto before = db->with_conn([&](Connection& c) { return dump(c, is_mysql()); });
  db.reset();
  // Only the last start is captured: with the schema in place and the backfill done, it must print
  // nothing and leave schema text and rows identical.
  testing::internal::CaptureStdout();
  db = open_db(config());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(db->with_conn([&](Connection& c) { return dump(c, is_mysql()); }), before);
}

// SQLite by default ignores foreign keys unless the connection turns them on, so this covers the
// connection setup as well as the constraints themselves.
TEST_P(SchemaTest, DeletingASnapshotDeletesItsDependentRows) {
  auto db = open_db(config());
  db->write_txn([](Connection& c) {
    // Two snapshots get the same dependent rows, so the test can tell a cascade limited to
    // snapshot 1 from one that empties the tables.
    for (int id : {1, 2}) {
      c.execute(
          "INSERT INTO history_snapshots (id, label, created_at, created_epoch) "
          "VALUES (?, 's', 'now', 1.0)",
          {id});
      c.execute(
          "INSERT INTO match_hit_history (snapshot_id, match_tag, recorded_epoch) "
          "VALUES (?, 'T', 1.0)",
          {id});
      c.execute(
          "INSERT INTO node_history_snapshots (snapshot_id, node_id, recorded_epoch) "
          "VALUES (?, 'n', 1.0)",
          {id});
      c.execute(
          "INSERT INTO node_match_hit_history (snapshot_id, node_id, match_tag, "
          "recorded_epoch) VALUES (?, 'n', 'T', 1.0)",
          {id});
      c.execute(
          "INSERT INTO signal_history_archive (snapshot_id, freq_mhz, band, subband, "
          "match_tag, power_db, avg_power_db, peak_power_db, reception_state, node_id, "
          "recorded_epoch) VALUES (?, 1.0, 'b', 's', 'T', 1.0, 1.0, 1.0, 'PASSED', 'n', 1.0)",
          {id});
    }
    c.execute("DELETE FROM history_snapshots WHERE id = 1");
  });
  db->with_conn([](Connection& c) {
    for (const char* t : {"match_hit_history", "node_history_snapshots", "node_match_hit_history",
                          "signal_history_archive"}) {
      // One distinct id equal to 2 proves both halves: rows of snapshot 1 are gone and those of
      // snapshot 2 remain. An emptied table would give zero rows and stop at the size check.
      const auto rows = c.execute(std::string("SELECT DISTINCT snapshot_id FROM ") + t).rows;
      ASSERT_EQ(rows.size(), 1u) << t;
      EXPECT_EQ(rows[0][0].as_int(), 2) << t;
    }
  });
}

TEST_P(SchemaTest, BackfillBuildsPerNodeHistoryFromTheArchive) {
  auto db = open_db(config());
  db->write_txn([](Connection& c) {
    // The snapshot time differs on purpose from the 1.0 stored in the archive rows, so the results
    // show which of the two the backfill copies.
    c.execute(
        "INSERT INTO history_snapshots (id, label, created_at, created_epoch) "
        "VALUES (7, 'old', '2024-01-01T00:00:00Z', 1704067200.5)");
    const char* insert =
        "INSERT INTO signal_history_archive (snapshot_id, freq_mhz, band, subband, match_tag, "
        "hits, power_db, avg_power_db, peak_power_db, reception_state, node_id, recorded_epoch) "
        "VALUES (7, 1.0, ?, 's', ?, ?, ?, 0.0, ?, ?, ?, 1.0)";
    // The rows carry the edge cases: a lower-case state, a hit count of 0, an empty tag, a peak
    // that needs rounding and a band outside the three that have columns.
    c.execute_many(insert, {
                               // band, tag, hits, power, peak, state, node
                               {"1-1000 MHz", "KEY", 3, -70.0, -60.004, "receiving", "a"},
                               {"1000-2000 MHz", "KEY", 0, -80.0, -75.0, "PASSED", "a"},
                               {"2000-6000 MHz", "", 5, -90.0, -88.0, "PASSED", "a"},
                               {"Other", "NEW", 2, -50.0, -40.0, "RECEIVING", "b"},
                           });
    // Snapshot 8 has no archive rows: nothing to build.
    c.execute(
        "INSERT INTO history_snapshots (id, label, created_at, created_epoch) "
        "VALUES (8, 'empty', 'x', 2.0)");
  });
  // The backfill runs during opening, so the object must be closed and reopened after the archive
  // rows are committed.
  db.reset();
  db = open_db(config());
  db->with_conn([](Connection& c) {
    const auto nodes =
        c.execute(
             "SELECT node_id, total_signals, receiving_count, passed_count, total_hits, "
             "receiving_hits, passed_hits, avg_power_db, receiving_avg_power_db, "
             "passed_avg_power_db, "
             "peak_power_db, receiving_peak_power_db, passed_peak_power_db, avg_snr_db, "
             "avg_pass_duration_sec, rising_count, lowering_count, steady_count, band_1_1000_hits, "
             "band_1000_2000_hits, band_2000_6000_hits, recorded_epoch, snapshot_id "
             "FROM node_history_snapshots ORDER BY node_id")
            .rows;
    // The query doesn't filter by snapshot, so two rows, one each for a and b, also show that
    // snapshot 8 produced none.
    ASSERT_EQ(nodes.size(), 2u);
    // Node a has hits 3, 0 and 5, and the 0 counts as 1, giving 9 in total, 3 receiving and 6
    // passed. Power averages to (-70 - 80 - 90) / 3 = -80, the passed rows alone to -85, and the
    // peak -60.004 is rounded to -60.0. The time is the snapshot's, not the archive's.
    const std::vector<Value> a = {
        "a",   3,       1,       2, 9, 3, 6, -80.0, -70.0, -85.0,        -60.0, -60.0,
        -75.0, Value(), Value(), 0, 0, 3, 3, 1,     5,     1704067200.5, 7};
    // Node b has no passed rows, so its passed count and hits are 0 while the passed power figures
    // are null. Its 2 hits in band Other reach the total but none of the band columns.
    const std::vector<Value> b = {
        "b",     1,       1,       0, 2, 2, 0, -50.0, -50.0, Value(),      -40.0, -40.0,
        Value(), Value(), Value(), 0, 0, 1, 0, 0,     0,     1704067200.5, 7};
    EXPECT_EQ(nodes[0].values(), a);
    EXPECT_EQ(nodes[1].values(), b);

    const auto tags =
        c.execute(
             "SELECT node_id, match_tag, signal_count, total_hits, receiving_count, passed_count, "
             "avg_power_db, peak_power_db, band_1_1000_hits, band_1000_2000_hits, "
             "band_2000_6000_hits, recorded_epoch FROM node_match_hit_history "
             "ORDER BY node_id, match_tag")
            .rows;
    ASSERT_EQ(tags.size(), 3u);
    // Both KEY rows of node a fall in one group: hits 3 + 1 = 4, average power (-70 - 80) / 2 =
    // -75 and the higher peak, -60.
    EXPECT_EQ(tags[0].values(),
              (std::vector<Value>{"a", "KEY", 2, 4, 1, 1, -75.0, -60.0, 3, 1, 0, 1704067200.5}));
    // The archive row with an empty tag is grouped under NEW, so no empty tag appears in the
    // per-tag history.
    EXPECT_EQ(tags[1].values(),
              (std::vector<Value>{"a", "NEW", 1, 5, 0, 1, -90.0, -88.0, 0, 0, 5, 1704067200.5}));
    // Node b also has tag NEW but keeps its own row, as grouping is by node and tag together. All
    // band hits stay 0 because of band Other.
    EXPECT_EQ(tags[2].values(),
              (std::vector<Value>{"b", "NEW", 1, 2, 1, 0, -50.0, -40.0, 0, 0, 0, 1704067200.5}));
  });
  // A snapshot that has per-node history is never touched again.
  EXPECT_EQ(db->write_txn([](Connection& c) { return backfill_node_history_locked(c); }), 0);
}

// The strings select the backend in the fixture and, through backend_name, become the test name
// suffixes, so they must remain valid in test names.
INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, ::testing::Values("sqlite", "mysql"),
                         testing_support::backend_name);

}  // namespace
}  // namespace quellor::storage
