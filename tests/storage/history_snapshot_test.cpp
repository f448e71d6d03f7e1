// History snapshots on both backends: the columns of the four aggregate groups and the archive
// on a fixture that exercises every fallback, the skipped snapshot, archive ranges over ids with
// gaps, labels, the listing, an archive that fails after the header committed, a MariaDB
// connection killed mid-archive, rows given in memory, and the scheduler's automatic snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/history_snapshots.hpp"
#include "analytics/signal_listing.hpp"
#include "maintenance/task_manager.hpp"
#include "server/routes_history.hpp"
#include "storage/db_error.hpp"
#include "storage_test_support.hpp"

namespace quellor::analytics {
namespace {

using namespace std::chrono_literals;
using storage::Connection;
using storage::Params;
using storage::Row;
using storage::SignalDatabase;
using storage::Value;
using storage::testing_support::BackendTest;
using storage::testing_support::open_db;

// Stores snapshots of known signal rows and compares what reaches the history tables with values
// worked out by hand. insert_signals fills the signals table with times counted back from kNow,
// store_history_snapshot writes a header, three group tables and, unless told not to, an archive,
// and rows_of and count_of read them back. The database's version and last-snapshot mark are
// checked alongside, because the scheduler test at the end relies on them to decide whether a new
// snapshot is due. The last test stands outside the shared fixture, as it needs a server
// connection to kill.
constexpr double kNow = 1'700'000'000.0;  // 2023-11-14T22:13:20Z
// The same moment as kNow, in the text form expected in created_at and in default labels; the two
// constants have to change together.
constexpr const char* kNowText = "2023-11-14T22:13:20Z";

// One signal row; ages are seconds before kNow.
struct SignalSpec {
  Value id;  // NULL: assigned by the database
  double freq;
  const char* band;
  // The Value fields from here to hits, and snr below, can hold NULL, which is how the fixture
  // reaches the fallbacks; the double fields cannot be NULL.
  Value node_id;
  Value match_tag;
  Value status;
  Value hits;
  double power;
  double prev;
  double avg;
  double peak;
  Value snr;
  // Pass duration comes from the two ages: 100 and 10 give 90 seconds. A last_age larger than
  // first_age makes a row whose last sighting precedes its first.
  double first_age;
  double last_age;
};

constexpr const char* kInsertSignal =
    "INSERT INTO signals (id, freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
    "avg_power_db, peak_power_db, min_power_db, snr_db, hits, match_tag, status, node_id, "
    "first_seen, last_seen, first_seen_epoch, last_seen_epoch) "
    "VALUES (?, ?, ?, ?, 'sb', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'x', 'x', ?, ?)";

void insert_signals(SignalDatabase& db, const std::vector<SignalSpec>& rows) {
  db.write_txn([&](Connection& c) {
    for (const SignalSpec& s : rows) {
      // The order follows the placeholders of kInsertSignal. s.power is bound twice, the second
      // time for min_power_db, and the bucket is the frequency times 1000, so 100.0 MHz gives
      // 100000.
      c.execute(kInsertSignal, {s.id, s.freq, static_cast<std::int64_t>(s.freq * 1000), s.band,
                                s.power, s.prev, s.avg, s.peak, s.power, s.snr, s.hits, s.match_tag,
                                s.status, s.node_id, kNow - s.first_age, kNow - s.last_age});
    }
  });
}

// The fixture: node "rx-a" (a receiving row, a stale row with an empty tag and 0 hits, a
// lower-case "faded" row seen a second ago with a NULL tag and NULL hits), an empty and a NULL
// node id (both "node-1": an INACTIVE row seen now, an "active" row exactly at the window's
// edge), and "rx-c" with a LOST row only, so no receiving rows.
const std::vector<SignalSpec>& fixture() {
  // With a 300-second window only the first and fifth rows are receiving. Missing or zero hits
  // count as 1, so the total is 3 + 1 + 1 + 5 + 2 + 1 = 13. Changing a row here changes the
  // expected numbers of the tests that use the whole fixture.
  static const std::vector<SignalSpec> rows = {
      {Value(), 100.0, "1-1000 MHz", "rx-a", "T1", "ACTIVE", 3, -50, -50.5, -51, -45, 10.0, 100,
       10},
      {Value(), 1200.0, "1000-2000 MHz", "rx-a", "", Value(), 0, -70, -69, -71, -65, Value(), 50,
       400},
      {Value(), 2400.0, "2000-6000 MHz", "rx-a", Value(), "faded", Value(), -60, -60, -61, -60, 5.0,
       1, 1},
      {Value(), 7000.0, "Other", "", "T1", "INACTIVE", 5, -80, -80.04, -81, -75, 2.0, 20, 0},
      {Value(), 300.0, "1-1000 MHz", Value(), "T2", "active", 2, -40.12, -40.12, -41.5, -39.999,
       3.34, 310, 300},
      {Value(), 400.0, "1-1000 MHz", "rx-c", "T2", "LOST", 1, -90, -91, -91, -88, 1.0, 5, 2},
  };
  return rows;
}

// Each result row as a compact JSON array of its values.
std::vector<std::string> rows_of(SignalDatabase& db, const std::string& sql,
                                 const Params& params = {}) {
  // Comparing text also compares types: a real prints as -65.0, an integer as 2 and a database
  // NULL as null, so a column returned with another type on one backend shows up as a difference.
  return db.with_conn([&](Connection& c) {
    std::vector<std::string> out;
    for (const Row& r : c.execute(sql, params).rows) {
      Json values = Json::array();
      for (const Value& v : r.values()) values.push_back(value_json(v));
      out.push_back(dump_json(values));
    }
    return out;
  });
}

std::int64_t count_of(SignalDatabase& db, const std::string& sql, const Params& params = {}) {
  // The query has to return at least one row with a non-NULL integer in its first column. COUNT(*)
  // does so even on an empty table.
  return db.with_conn(
      [&](Connection& c) { return c.execute(sql, params).rows.at(0)[0].as_int().value(); });
}

// These queries name their columns and sort by the key of the group, as the expected lists are
// compared in order and SQL promises none without ORDER BY.
const std::string kTagRows =
    "SELECT match_tag, signal_count, total_hits, receiving_count, passed_count, avg_power_db, "
    "peak_power_db, band_1_1000_hits, band_1000_2000_hits, band_2000_6000_hits "
    "FROM match_hit_history WHERE snapshot_id = ? ORDER BY match_tag";
const std::string kNodeRows =
    "SELECT node_id, total_signals, receiving_count, passed_count, total_hits, receiving_hits, "
    "passed_hits, avg_power_db, receiving_avg_power_db, passed_avg_power_db, peak_power_db, "
    "receiving_peak_power_db, passed_peak_power_db, avg_snr_db, avg_pass_duration_sec, "
    "rising_count, lowering_count, steady_count, band_1_1000_hits, band_1000_2000_hits, "
    "band_2000_6000_hits FROM node_history_snapshots WHERE snapshot_id = ? ORDER BY node_id";
const std::string kNodeTagRows =
    "SELECT node_id, match_tag, signal_count, total_hits, receiving_count, passed_count, "
    "avg_power_db, peak_power_db, band_1_1000_hits, band_1000_2000_hits, band_2000_6000_hits "
    "FROM node_match_hit_history WHERE snapshot_id = ? ORDER BY node_id, match_tag";
// Frequency serves as the sort key because it is distinct among the rows of one snapshot in the
// tests that use this query.
const std::string kArchiveRows =
    "SELECT freq_mhz, band, subband, match_tag, hits, power_db, avg_power_db, peak_power_db, "
    "reception_state, node_id FROM signal_history_archive WHERE snapshot_id = ? "
    "ORDER BY freq_mhz";

// Rows of every history table stamped with `moment` (recorded_epoch / created_epoch).
std::int64_t rows_stamped(SignalDatabase& db, std::int64_t id, double moment) {
  std::int64_t n = 0;
  // Only the group and archive tables are summed, by recorded_epoch; the header is not counted. A
  // row stamped with another moment than its snapshot's lowers the sum.
  for (const char* table : {"match_hit_history", "node_history_snapshots", "node_match_hit_history",
                            "signal_history_archive"}) {
    n += count_of(db,
                  fmt::format("SELECT COUNT(*) FROM {} WHERE snapshot_id = ? AND "
                              "recorded_epoch = ?",
                              table),
                  {id, moment});
  }
  return n;
}

std::int64_t history_rows(SignalDatabase& db) {
  std::int64_t n = 0;
  // Counts whole tables, the header's included, without filtering by snapshot, so 0 means that no
  // snapshot left anything behind.
  for (const char* table : {"history_snapshots", "match_hit_history", "node_history_snapshots",
                            "node_match_hit_history", "signal_history_archive"}) {
    n += count_of(db, fmt::format("SELECT COUNT(*) FROM {}", table));
  }
  return n;
}

class HistorySnapshotTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip in the base SetUp only ends that function, so control comes back here with no scratch
    // database. Returning avoids calling config() without one; db_ then stays null.
    if (!scratch_) return;  // skipped
    db_ = open_db(config());
  }
  void TearDown() override {
    // Closes the connections before the base class takes down what they point to. After a skipped
    // SetUp this still runs, and resetting a null pointer does nothing.
    db_.reset();
    BackendTest::TearDown();
  }
  // Executes one statement in its own write transaction.
  void exec(const std::string& sql) {
    db_->write_txn([&](Connection& c) { c.execute(sql); });
  }

  std::unique_ptr<SignalDatabase> db_;
};

TEST_P(HistorySnapshotTest, TableSnapshotStoresEveryGroupWithTheFallbacks) {
  insert_signals(*db_, fixture());
  const std::int64_t v0 = db_->db_version();

  const Json result = store_history_snapshot(*db_, "Fixture", "manual", 300.0, kNow);
  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  const std::int64_t id = result["snapshot_id"].get<std::int64_t>();
  EXPECT_EQ(dump_json(result), fmt::format(R"({{"ok":true,"snapshot_id":{},"label":"Fixture",)"
                                           R"("created_at":"{}","total_signals":6,)"
                                           R"("total_hits":13,"unique_matches":3,)"
                                           R"("unique_nodes":3}})",
                                           id, kNowText));
  // One snapshot moves the version by one, and the last-snapshot mark lands on the new value. Were
  // the mark left at v0, the snapshot itself would look like changed data to the scheduler.
  EXPECT_EQ(db_->db_version(), v0 + 1);
  EXPECT_EQ(db_->last_snapshot_version(), v0 + 1);

  const Json headers = list_history_snapshots(*db_);
  ASSERT_EQ(headers.size(), 1u);
  // The average is -390.12 / 6 = -65.02, and the peak -39.999 is rounded to -40.0. The band hits
  // add up to 8 of the 13, because the 5 hits of the "Other" row belong to none of the three band
  // columns.
  EXPECT_EQ(dump_json(headers[0]),
            fmt::format(R"({{"id":{},"label":"Fixture","source":"MANUAL","created_at":"{}",)"
                        R"("created_epoch":1700000000.0,"total_signals":6,"receiving_count":2,)"
                        R"("passed_count":4,"total_hits":13,"avg_power_db":-65.02,)"
                        R"("peak_power_db":-40.0,"band_1_1000_hits":6,"band_1000_2000_hits":1,)"
                        R"("band_2000_6000_hits":1}})",
                        id, kNowText));

  // Empty and NULL tags fall together under "NEW". T2 joins a receiving and a passed row: (-40.12
  // - 90) / 2 = -65.06.
  EXPECT_EQ(rows_of(*db_, kTagRows, {id}), (std::vector<std::string>{
                                               R"(["NEW",2,2,0,2,-65.0,-60.0,0,1,1])",
                                               R"(["T1",2,8,1,1,-65.0,-45.0,3,0,0])",
                                               R"(["T2",2,3,1,1,-65.06,-40.0,3,0,0])",
                                           }));
  // For rx-a, the NULL SNR counts as 0: (10 + 0 + 5) / 3 = 5.0, not 7.5. Its durations are 90, 0
  // and 0, the second being -350 raised to zero, which gives 30.0. Power against previous power
  // sets the trend: +0.5 is rising, -1 lowering, and the 0.04 change on node-1 still steady. A
  // node without receiving rows, such as rx-c, has null receiving averages and peaks.
  EXPECT_EQ(
      rows_of(*db_, kNodeRows, {id}),
      (std::vector<std::string>{
          R"(["node-1",2,1,1,7,2,5,-60.06,-40.12,-80.0,-40.0,-40.0,-75.0,2.67,15.0,0,0,2,2,0,0])",
          R"(["rx-a",3,1,2,5,3,2,-60.0,-50.0,-65.0,-45.0,-45.0,-60.0,5.0,30.0,1,1,1,3,1,1])",
          R"(["rx-c",1,0,1,1,0,1,-90.0,null,-90.0,-88.0,null,-88.0,1.0,3.0,1,0,0,1,0,0])",
      }));
  EXPECT_EQ(rows_of(*db_, kNodeTagRows, {id}), (std::vector<std::string>{
                                                   R"(["node-1","T1",1,5,0,1,-80.0,-75.0,0,0,0])",
                                                   R"(["node-1","T2",1,2,1,0,-40.12,-40.0,2,0,0])",
                                                   R"(["rx-a","NEW",2,2,0,2,-65.0,-60.0,0,1,1])",
                                                   R"(["rx-a","T1",1,3,1,0,-50.0,-45.0,3,0,0])",
                                                   R"(["rx-c","T2",1,1,0,1,-90.0,-88.0,1,0,0])",
                                               }));
  // The archive applies the same fallbacks for tag, node and hits but keeps the powers unrounded:
  // the peak stays -39.999 here, while the groups show -40.0.
  EXPECT_EQ(rows_of(*db_, kArchiveRows, {id}),
            (std::vector<std::string>{
                R"([100.0,"1-1000 MHz","sb","T1",3,-50.0,-51.0,-45.0,"RECEIVING","rx-a"])",
                R"([300.0,"1-1000 MHz","sb","T2",2,-40.12,-41.5,-39.999,"RECEIVING","node-1"])",
                R"([400.0,"1-1000 MHz","sb","T2",1,-90.0,-91.0,-88.0,"PASSED","rx-c"])",
                R"([1200.0,"1000-2000 MHz","sb","NEW",1,-70.0,-71.0,-65.0,"PASSED","rx-a"])",
                R"([2400.0,"2000-6000 MHz","sb","NEW",1,-60.0,-61.0,-60.0,"PASSED","rx-a"])",
                R"([7000.0,"Other","sb","T1",5,-80.0,-81.0,-75.0,"PASSED","node-1"])",
            }));
  // Three tags, three nodes, five node and tag pairs, and six archived signals.
  EXPECT_EQ(rows_stamped(*db_, id, kNow), 3 + 3 + 5 + 6);
}

TEST_P(HistorySnapshotTest, NoRowsIsSkippedAndWritesNothing) {
  const std::vector<Json> no_rows;
  // A null pointer makes the store read the signals table, empty here; a pointer to an empty
  // vector selects the in-memory mode. Both have to end in the same skip. The cast is needed
  // because a braced list of nullptr and an address has no common type to deduce.
  for (const std::vector<Json>* rows : {static_cast<const std::vector<Json>*>(nullptr), &no_rows}) {
    const std::int64_t v0 = db_->db_version();
    const Json result = store_history_snapshot(*db_, "x", "MANUAL", 300.0, kNow, rows);
    EXPECT_EQ(dump_json(result),
              R"({"ok":false,"skipped":true,"reason":"No signals available to snapshot."})");
    EXPECT_EQ(db_->db_version(), v0);
    EXPECT_EQ(db_->last_snapshot_version(), 0);
    EXPECT_EQ(history_rows(*db_), 0);
  }
}

TEST_P(HistorySnapshotTest, WindowBelowOneSecondCountsAsOneSecond) {
  insert_signals(
      *db_, {{Value(), 1.0, "1-1000 MHz", "n", "T", "ACTIVE", 1, -50, -50, -50, -50, 0.0, 1, 1},
             {Value(), 2.0, "1-1000 MHz", "n", "T", "ACTIVE", 1, -50, -50, -50, -50, 0.0, 2, 2}});
  // The two rows are 1 and 2 seconds old. Windows of 0, -5 and NaN become 1 second and take in
  // only the first; 1.5 still leaves out the second, while 2.0 includes it, as the edge belongs to
  // the window. NaN needs its own case because a plain "window < 1" test is false for it.
  struct Case {
    double window;
    std::int64_t receiving;
  } cases[] = {{0.0, 1}, {-5.0, 1}, {std::nan(""), 1}, {1.5, 1}, {2.0, 2}};
  for (const Case& c : cases) {
    const Json r = store_history_snapshot(*db_, "w", "MANUAL", c.window, kNow, nullptr, false);
    EXPECT_EQ(count_of(*db_, "SELECT receiving_count FROM history_snapshots WHERE id = ?",
                       {r["snapshot_id"].get<std::int64_t>()}),
              c.receiving)
        << c.window;
  }
}

TEST_P(HistorySnapshotTest, ArchiveCopiesEveryRowOnceAcrossIdRangesWithGaps) {
  // Ranges of 5,000 ids from the smallest id: [3, 5002], [5003, 10002], ... The ids sit on and
  // around range edges, with whole empty ranges between them.
  const std::int64_t ids[] = {3, 4, 5002, 5003, 10002, 10003, 24000, 31007};
  std::vector<SignalSpec> rows;
  for (std::int64_t id : ids) {
    // The id doubles as the frequency, so the archive, checked by frequency below, tells which
    // source rows were copied. By range, 3, 4 and 5002 fall in the first, 5003 and 10002 in the
    // second, 10003 in the third, 24000 in the fifth and 31007 in the seventh; the fourth and
    // sixth are empty and must not end the copy.
    rows.push_back({id, static_cast<double>(id), "1-1000 MHz", "n", "T", "ACTIVE", 1, -50, -50, -50,
                    -50, 0.0, 1, 1});
  }
  insert_signals(*db_, rows);

  const Json with = store_history_snapshot(*db_, "with", "MANUAL", 300.0, kNow);
  const Json without = store_history_snapshot(*db_, "without", "MANUAL", 300.0, kNow, nullptr,
                                              /*archive_signals=*/false);
  std::vector<std::string> expected;
  for (std::int64_t id : ids) expected.push_back(fmt::format("[{}.0]", id));
  EXPECT_EQ(rows_of(*db_,
                    "SELECT freq_mhz FROM signal_history_archive WHERE snapshot_id = ? "
                    "ORDER BY freq_mhz",
                    {with["snapshot_id"].get<std::int64_t>()}),
            expected);
  // Counted over both snapshots: eight rows from the first and none from the second, which asked
  // for no archive.
  EXPECT_EQ(count_of(*db_, "SELECT COUNT(*) FROM signal_history_archive"), 8);
  // Without the archive, the aggregates are stored all the same.
  EXPECT_EQ(count_of(*db_, "SELECT COUNT(*) FROM node_history_snapshots WHERE snapshot_id = ?",
                     {without["snapshot_id"].get<std::int64_t>()}),
            1);
}

TEST_P(HistorySnapshotTest, LabelsAreTrimmedAndSourcesUpperCased) {
  insert_signals(*db_, {fixture()[0]});
  struct Case {
    std::string label;
    std::string source;
    std::string stored_label;
    std::string stored_source;
  };
  std::string long_label;
  for (int i = 0; i < 300; ++i) long_label += "\xC3\xA9";  // é
  // The default label replaces only a label that is empty as given; one of blanks is trimmed to
  // empty and stays so. Label width counts characters, not bytes: each é takes two bytes, hence
  // the factor 2 in the expected cut.
  const Case cases[] = {
      {"  Nightly run \t", "task", "Nightly run", "TASK"},
      {"", "Demo_Past", std::string("Snapshot ") + kNowText, "DEMO_PAST"},
      {"   ", "", "", ""},
      {long_label, std::string(70, 'x'), long_label.substr(0, 2 * SNAPSHOT_LABEL_WIDTH),
       std::string(SNAPSHOT_SOURCE_WIDTH, 'X')},
  };
  for (const Case& c : cases) {
    const Json r = store_history_snapshot(*db_, c.label, c.source, 300.0, kNow, nullptr, false);
    EXPECT_EQ(r["label"], c.stored_label) << c.label;
    // The snapshots share the moment kNow, so a limit of 1 returns the one with the highest id,
    // which is the one just stored.
    const Json stored = list_history_snapshots(*db_, 1)[0];
    EXPECT_EQ(stored["id"], r["snapshot_id"]);
    EXPECT_EQ(stored["label"], c.stored_label) << c.label;
    EXPECT_EQ(stored["source"], c.stored_source) << c.source;
  }
}

TEST_P(HistorySnapshotTest, ListIsNewestFirstWithTheLimitClamped) {
  // 505 headers with moments 0..503 and one more at moment 503 (a tie, broken by id).
  std::vector<Params> headers;
  for (int i = 0; i < 505; ++i) {
    headers.push_back({"h" + std::to_string(i), std::min(i, 503) * 1.0});
  }
  db_->write_txn([&](Connection& c) {
    c.execute_many(
        "INSERT INTO history_snapshots (label, created_at, created_epoch) "
        "VALUES (?, 'x', ?)",
        headers);
  });
  // The limit is held between 1 and 500. As 505 headers exist, the 500 returned for a limit of
  // 1000 comes from the cap and not from running out of rows.
  struct Case {
    std::int64_t limit;
    std::size_t size;
  } cases[] = {{0, 1}, {-7, 1}, {1, 1}, {3, 3}, {500, 500}, {1000, 500}};
  for (const Case& c : cases) {
    const Json list = list_history_snapshots(*db_, c.limit);
    ASSERT_EQ(list.size(), c.size) << c.limit;
    EXPECT_EQ(list[0]["label"], "h504") << c.limit;
    if (c.size >= 3) {
      EXPECT_EQ(list[1]["label"], "h503");
      EXPECT_EQ(list[2]["label"], "h502");
    }
  }
}

// A trigger that refuses the archive row of frequency 7777: a real database error raised inside
// the insert-from-select of one range.
void refuse_archive_of_7777(SignalDatabase& db, bool mysql) {
  db.write_txn([&](Connection& c) {
    // The two dialects need different statements, but both put "archive refused" into the error,
    // which is what the test searches for. On SQLite, RAISE(ABORT) undoes the running statement
    // and leaves the transaction open, so ending that is up to the caller.
    c.execute(mysql ? "CREATE TRIGGER refuse_archive BEFORE INSERT ON signal_history_archive "
                      "FOR EACH ROW BEGIN IF NEW.freq_mhz = 7777 THEN SIGNAL SQLSTATE '45000' "
                      "SET MESSAGE_TEXT = 'archive refused'; END IF; END"
                    : "CREATE TRIGGER refuse_archive BEFORE INSERT ON signal_history_archive "
                      "WHEN NEW.freq_mhz = 7777 BEGIN SELECT RAISE(ABORT, 'archive refused'); "
                      "END");
  });
}

TEST_P(HistorySnapshotTest, ArchiveFailureKeepsTheHeaderGroupsAndCopiedRanges) {
  // Ids 1, 5001 and 10001 each open a range of their own: [1, 5000], [5001, 10000] and [10001,
  // 15000]. The second row trips the trigger, so the first range shows what is kept and the third
  // that copying stops at the error.
  insert_signals(
      *db_, {{1, 1.0, "1-1000 MHz", "n", "T", "ACTIVE", 1, -50, -50, -50, -50, 0.0, 1, 1},
             {5001, 7777.0, "Other", "n", "T", "ACTIVE", 1, -50, -50, -50, -50, 0.0, 1, 1},
             {10001, 3.0, "1-1000 MHz", "n", "T", "ACTIVE", 1, -50, -50, -50, -50, 0.0, 1, 1}});
  refuse_archive_of_7777(*db_, is_mysql());
  const std::int64_t v0 = db_->db_version();
  try {
    store_history_snapshot(*db_, "doomed", "MANUAL", 300.0, kNow);
    ADD_FAILURE() << "the archive error was not passed on";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("archive refused"), std::string::npos) << e.what();
  }
  const Json headers = list_history_snapshots(*db_);
  ASSERT_EQ(headers.size(), 1u);
  // The header counts all three signals although only one reaches the archive, because the
  // aggregates are stored before copying starts.
  EXPECT_EQ(headers[0]["total_signals"], 3);
  const std::int64_t id = headers[0]["id"].get<std::int64_t>();
  EXPECT_EQ(rows_of(*db_, kTagRows, {id}).size(), 1u);
  EXPECT_EQ(rows_of(*db_, kNodeRows, {id}).size(), 1u);
  EXPECT_EQ(rows_of(*db_, kNodeTagRows, {id}).size(), 1u);
  // The first range stays copied; nothing of the failed range or after it.
  EXPECT_EQ(rows_of(*db_, "SELECT freq_mhz FROM signal_history_archive"),
            std::vector<std::string>{"[1.0]"});
  // The stored part counts as a change, and as the latest snapshot.
  EXPECT_EQ(db_->db_version(), v0 + 1);
  // Without this mark, the scheduler would take the failed snapshot's own version change for new
  // data.
  EXPECT_EQ(db_->last_snapshot_version(), v0 + 1);

  // An error before anything is written stores nothing and leaves the version alone.
  exec("DROP TABLE node_match_hit_history");
  // With one group table gone, the header and the other groups must not survive either. The single
  // header found below is the one from the failed archive above.
  EXPECT_ANY_THROW(store_history_snapshot(*db_, "no groups", "MANUAL", 300.0, kNow));
  EXPECT_EQ(list_history_snapshots(*db_).size(), 1u);
  EXPECT_EQ(db_->db_version(), v0 + 1);
}

TEST_P(HistorySnapshotTest, RowsGivenInMemoryAreClassifiedAtTheMomentGiven) {
  insert_signals(*db_, fixture());  // the table is not read in this mode
  // Two hours before kNow. Ages are measured from this moment, so rows that would be long past at
  // kNow can still be receiving.
  const double past = kNow - 7200;
  const std::vector<Json> rows = {
      // Seen exactly one window before the moment: still receiving.
      {{"freq_mhz", 433.92},
       {"band", "1-1000 MHz"},
       {"subband", "430-440"},
       {"node_id", "rx-m"},
       {"match_tag", "KEY"},
       {"hits", 4},
       {"power_db", -55.0},
       {"prev_power_db", -56.0},
       {"avg_power_db", -54.0},
       {"peak_power_db", -50.0},
       {"snr_db", 12.0},
       {"first_seen_epoch", past - 360},
       {"last_seen_epoch", past - 300}},
      // One second older than the window; no power, frequency, band or sub-band; empty tag.
      {{"node_id", "rx-m"},
       {"match_tag", ""},
       {"hits", 0},
       {"power_db", nullptr},
       {"status", "ACTIVE"},
       {"first_seen_epoch", past - 301},
       {"last_seen_epoch", past - 301}},
      // Faded status seen at the moment; empty node id; no peak, tag or first-seen time.
      {{"freq_mhz", 1500.0},
       {"band", "1000-2000 MHz"},
       {"node_id", ""},
       {"status", "faded"},
       {"hits", 2},
       {"power_db", -70.0},
       {"peak_power_db", nullptr},
       {"last_seen_epoch", past}},
  };
  const std::int64_t v0 = db_->db_version();
  const Json result = store_history_snapshot(*db_, "Past Run -2h", "DEMO_PAST", 300.0, past, &rows);
  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  const std::int64_t id = result["snapshot_id"].get<std::int64_t>();
  // Three signals, not the six of the table or nine of both together. The hits are 4 + 1 + 2, the
  // middle 1 standing in for the 0 given.
  EXPECT_EQ(result["total_signals"], 3);
  EXPECT_EQ(result["total_hits"], 7);
  EXPECT_EQ(result["unique_matches"], 2);
  EXPECT_EQ(result["unique_nodes"], 2);
  EXPECT_EQ(result["created_at"], "2023-11-14T20:13:20Z");
  // The mark follows the order of storing, not the snapshot's moment: a snapshot dated in the past
  // still becomes the latest one.
  EXPECT_EQ(db_->last_snapshot_version(), v0 + 1);

  const Json header = list_history_snapshots(*db_)[0];
  // A missing power counts as -85, which gives (-55 - 85 - 70) / 3 = -70.0. The row without a band
  // falls under "Other", so its one hit appears in the total but in no band column.
  EXPECT_EQ(dump_json(header),
            fmt::format(R"({{"id":{},"label":"Past Run -2h","source":"DEMO_PAST",)"
                        R"("created_at":"2023-11-14T20:13:20Z","created_epoch":1699992800.0,)"
                        R"("total_signals":3,"receiving_count":1,"passed_count":2,)"
                        R"("total_hits":7,"avg_power_db":-70.0,"peak_power_db":-50.0,)"
                        R"("band_1_1000_hits":4,"band_1000_2000_hits":2,)"
                        R"("band_2000_6000_hits":0}})",
                        id));
  EXPECT_EQ(rows_of(*db_, kTagRows, {id}), (std::vector<std::string>{
                                               R"(["KEY",1,4,1,0,-55.0,-50.0,4,0,0])",
                                               R"(["NEW",2,3,0,2,-77.5,-70.0,0,2,0])",
                                           }));
  // For rx-m the missing SNR counts as 0, giving (12 + 0) / 2 = 6.0, and the durations 60 and 0
  // average to 30.0. The node-1 row has no first-seen time and no previous power, so it gets a
  // zero duration and a steady trend.
  EXPECT_EQ(rows_of(*db_, kNodeRows, {id}),
            (std::vector<std::string>{
                R"(["node-1",1,0,1,2,0,2,-70.0,null,-70.0,-70.0,null,-70.0,0.0,0.0,0,0,1,0,2,0])",
                R"(["rx-m",2,1,1,5,4,1,-70.0,-55.0,-85.0,-50.0,-50.0,-85.0,6.0,30.0,1,0,1,4,0,0])",
            }));
  EXPECT_EQ(rows_of(*db_, kNodeTagRows, {id}), (std::vector<std::string>{
                                                   R"(["node-1","NEW",1,2,0,1,-70.0,-70.0,0,2,0])",
                                                   R"(["rx-m","KEY",1,4,1,0,-55.0,-50.0,4,0,0])",
                                                   R"(["rx-m","NEW",1,1,0,1,-85.0,-85.0,0,0,0])",
                                               }));
  // The defaults are visible row by row: frequency 0.0, band "Other", an empty sub-band, and
  // average and peak taken from the power, or from -85 when that is missing too.
  EXPECT_EQ(rows_of(*db_, kArchiveRows, {id}),
            (std::vector<std::string>{
                R"([0.0,"Other","","NEW",1,-85.0,-85.0,-85.0,"PASSED","rx-m"])",
                R"([433.92,"1-1000 MHz","430-440","KEY",4,-55.0,-54.0,-50.0,"RECEIVING","rx-m"])",
                R"([1500.0,"1000-2000 MHz","","NEW",2,-70.0,-70.0,-70.0,"PASSED","node-1"])",
            }));
  EXPECT_EQ(rows_stamped(*db_, id, past), 2 + 2 + 3 + 3);
}

TEST_P(HistorySnapshotTest, SchedulerSnapshotsOnlyWhenTheDataChanged) {
  insert_signals(*db_, fixture());
  double monotonic = 0.0;
  std::vector<maintenance::TaskEvent> events;
  maintenance::TaskDataSources data;
  // The manager sees the database only through these two numbers; a snapshot is due when the
  // version has moved away from the mark.
  data.db_version = [this] { return db_->db_version(); };
  data.last_snapshot_version = [this] { return db_->last_snapshot_version(); };
  auto gov = std::make_shared<maintenance::MemoryGovernor>(
      1.0, 12, [] { return 100.0; }, [] {});
  maintenance::ServerTaskManager mgr(
      gov, nullptr, [&](const maintenance::TaskEvent& e) { events.push_back(e); }, 180.0, 0.0, data,
      [&] { return monotonic; });
  // The fixture keeps ownership of the database. The empty deleter makes this shared pointer a
  // mere loan, since a normal one would delete db_ a second time; the manager is local to the test
  // and so gone before TearDown resets db_.
  server::register_history_task(mgr, std::shared_ptr<SignalDatabase>(db_.get(), [](auto*) {}));

  // The steps run in order and lean on the state left by earlier ones. At 360 the interval has
  // passed but version and mark are equal. At 540 both conditions hold. At 600 only 60 of the 180
  // seconds have gone by since the last check.
  struct Step {
    double at;
    bool data_changed_before;
    std::size_t snapshots_after;
  } steps[] = {
      {179.0, false, 0},  // interval not reached
      {180.0, false, 1},  // first check: the version starts above the last snapshot mark
      {360.0, false, 1},  // nothing changed since
      {540.0, true, 2},   // an ingest in between
      {600.0, true, 2},   // changed, but the interval has not passed again
  };
  for (const Step& s : steps) {
    // Moves the version as an ingest would, without touching the signals, so later snapshots still
    // total the plain fixture.
    if (s.data_changed_before) db_->bump_db_version();
    monotonic = s.at;
    // The pass is driven by hand with the test's own clock, so no real waiting is involved. The
    // checks that follow need the task to have finished by the time the call returns.
    mgr.scheduler_pass(monotonic);
    EXPECT_EQ(list_history_snapshots(*db_).size(), s.snapshots_after) << s.at;
    EXPECT_EQ(mgr.list_tasks().size(), s.snapshots_after) << s.at;
    EXPECT_EQ(events.size(), s.snapshots_after) << s.at;
  }
  for (const Json& h : list_history_snapshots(*db_)) {
    EXPECT_EQ(h["source"], "AUTO_TASK");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(h["label"].get<std::string>().rfind("Auto 20", 0), 0u) << h.dump();
  }
  // The front task is the newest, as its summary must name the id of the newest header. Hits,
  // nodes and matches do not depend on the moment of the snapshot, so the fixture's totals hold
  // whatever time the scheduler uses.
  const maintenance::ServerTaskRecord last = mgr.list_tasks().front();
  EXPECT_EQ(last.task_type, "SNAPSHOT_STORE");
  EXPECT_EQ(last.status, "DONE");
  EXPECT_EQ(last.summary, fmt::format("Stored Snapshot #{} (13 hits, 3 nodes, 3 matches)",
                                      list_history_snapshots(*db_)[0]["id"].get<std::int64_t>()));
  EXPECT_EQ(events.back().kind, "snapshot");
  EXPECT_TRUE(events.back().immediate);
  EXPECT_EQ(count_of(*db_, "SELECT COUNT(*) FROM signal_history_archive"), 0);  // no archive
}

INSTANTIATE_TEST_SUITE_P(Backends, HistorySnapshotTest, ::testing::Values("sqlite", "mysql"),
                         storage::testing_support::backend_name);

// Kills the server connection that sleeps inside the archive trigger, once, after clearing the
// flag that makes the trigger sleep (so that the retry passes).
void kill_sleeping_archive(const storage::DbConfig& config) {
  // A connection of its own is needed, because the one doing the archive is stuck inside the
  // trigger.
  auto admin = storage::MariaDbConnection::open(config);
  // Shorter than the trigger's 30-second sleep, so the search gives up before the trigger would
  // wake by itself. The steady clock keeps the wait free of wall-clock changes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Matching the current database keeps the kill away from sessions working in others, and the
    // state and statement text pick out the one running the trigger's DO SLEEP.
    const auto found = admin->execute(
        "SELECT ID AS id FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
        "STATE = 'User sleep' AND INFO LIKE 'DO SLEEP%'");
    if (!found.rows.empty()) {
      // Done before the kill because a quick retry could otherwise reach the trigger with the flag
      // still set and sleep once more, with nobody left to kill it.
      admin->execute("DELETE FROM fault_flag");
      admin->execute("KILL CONNECTION ?", {found.rows[0].at("id")});
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the archive never reached the sleeping trigger";
}

TEST(HistorySnapshotMysql, KilledArchiveConnectionResumesUnderTheSameSnapshot) {
  QUELLOR_REQUIRE_MYSQL();
  storage::testing_support::ScratchDb scratch("mysql");
  auto db = open_db(scratch.config());
  // One row per range of 5,000 ids, with the second range meeting the trigger. The kill thus lands
  // between a range already copied and one still to come.
  insert_signals(
      *db, {{1, 1.0, "1-1000 MHz", "n", "T", "ACTIVE", 1, -50, -50, -50, -50, 0.0, 1, 1},
            {5001, 7777.0, "Other", "n", "T", "ACTIVE", 1, -50, -50, -50, -50, 0.0, 1, 1},
            {10001, 3.0, "1-1000 MHz", "n", "T", "ACTIVE", 1, -50, -50, -50, -50, 0.0, 1, 1}});
  db->write_txn([](Connection& c) {
    c.execute("CREATE TABLE fault_flag (v INT)");
    c.execute("INSERT INTO fault_flag (v) VALUES (1)");
    c.execute(
        "CREATE TRIGGER slow_archive BEFORE INSERT ON signal_history_archive FOR EACH ROW "
        "BEGIN IF NEW.freq_mhz = 7777 AND (SELECT COUNT(*) FROM fault_flag) > 0 THEN "
        "DO SLEEP(30); END IF; END");
  });

  // The async policy is essential: a deferred task would start only at get(), after the snapshot
  // had returned, and would find no sleeping connection.
  auto killer = std::async(std::launch::async, kill_sleeping_archive, scratch.config());
  const Json result = store_history_snapshot(*db, "resumed", "MANUAL", 300.0, kNow);
  // Waits for the helper to end and passes on an exception thrown in it, such as a failed admin
  // connection.
  killer.get();

  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  const Json headers = list_history_snapshots(*db);
  ASSERT_EQ(headers.size(), 1u) << "a retry stored a second header";
  EXPECT_EQ(headers[0]["id"], result["snapshot_id"]);
  // Each frequency appears once and under the one id: the retry repeats the interrupted range
  // without copying the first again or skipping the third.
  EXPECT_EQ(rows_of(*db,
                    "SELECT snapshot_id, freq_mhz FROM signal_history_archive "
                    "ORDER BY freq_mhz"),
            (std::vector<std::string>{fmt::format("[{},1.0]", result["snapshot_id"].dump()),
                                      fmt::format("[{},3.0]", result["snapshot_id"].dump()),
                                      fmt::format("[{},7777.0]", result["snapshot_id"].dump())}));
  // The three rows share a node, so a second row here would mean that the retry had stored the
  // aggregates again.
  EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM node_history_snapshots"), 1);
}

}  // namespace
}  // namespace quellor::analytics
