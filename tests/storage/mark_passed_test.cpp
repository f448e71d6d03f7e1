// Marking signals as passed on both backends: by id, by age with the 1-second floor, the MySQL
// rounds and their cap, the write lock across rounds, errors, and the MARK_STALE_PASSED task.
#include "ingest/mark_passed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "maintenance/task_manager.hpp"
#include "server/routes_mark_passed.hpp"
#include "storage_test_support.hpp"

namespace quellor::ingest {
namespace {

using namespace std::chrono_literals;
using storage::Connection;
using storage::Params;
using storage::SignalDatabase;
using storage::Value;
using storage::testing_support::BackendTest;
using storage::testing_support::open_db;

constexpr double kNow = 1'700'000'000.0;

constexpr const char* kInsertSignal =
    "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
    "avg_power_db, peak_power_db, min_power_db, status, node_id, first_seen, last_seen, "
    "first_seen_epoch, last_seen_epoch) VALUES (?, ?, '1-1000 MHz', '300-500 MHz', -60.0, "
    "-60.0, -60.0, -60.0, -60.0, ?, 'node-1', 'x', 'x', ?, ?)";

Params signal_params(int bucket, double last_seen_ep, Value status) {
  return {bucket / 200.0, bucket, std::move(status), last_seen_ep, last_seen_ep};
}

// Signal rows of one database: inserting test rows and reading their statuses.
struct SignalRows {
  SignalDatabase& db;

  // Inserts one signal per entry (bucket = index + 1) and returns their ids in order.
  std::vector<std::int64_t> insert(const std::vector<std::pair<double, Value>>& rows) {
    std::vector<std::int64_t> ids;
    db.write_txn([&](Connection& c) {
      int bucket = 1;
      for (const auto& [ep, status] : rows) {
        ids.push_back(
            c.execute(kInsertSignal, signal_params(bucket++, ep, status)).lastrowid.value());
      }
    });
    return ids;
  }
  // Inserts `n` signals last seen at `ep` with status ACTIVE, buckets from `first_bucket`.
  void insert_many(int n, double ep, int first_bucket = 100000) {
    std::vector<Params> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) rows.push_back(signal_params(first_bucket + i, ep, "ACTIVE"));
    db.write_txn([&](Connection& c) { c.execute_many(kInsertSignal, rows); });
  }
  // id -> status ("<NULL>" for NULL).
  std::map<std::int64_t, std::string> statuses() {
    std::map<std::int64_t, std::string> out;
    db.with_conn([&](Connection& c) {
      for (const auto& r : c.execute("SELECT id, status FROM signals").rows) {
        out[r.at("id").as_int().value()] =
            r.at("status").is_null() ? "<NULL>" : r.at("status").text();
      }
    });
    return out;
  }
  std::int64_t count_status(const char* status) {
    return db.with_conn([&](Connection& c) {
      return c.execute("SELECT COUNT(*) AS n FROM signals WHERE status = ?", {status})
          .rows.at(0)
          .at("n")
          .as_int()
          .value();
    });
  }
};

class MarkPassedTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (!scratch_) return;  // skipped
    db_ = open_db(config());
    rows_ = std::make_unique<SignalRows>(SignalRows{*db_});
  }
  void TearDown() override {
    rows_.reset();
    db_.reset();
    BackendTest::TearDown();
  }

  std::vector<std::int64_t> insert(const std::vector<std::pair<double, Value>>& rows) {
    return rows_->insert(rows);
  }
  void insert_many(int n, double ep, int first_bucket = 100000) {
    rows_->insert_many(n, ep, first_bucket);
  }
  std::map<std::int64_t, std::string> statuses() { return rows_->statuses(); }
  std::int64_t count_status(const char* status) { return rows_->count_status(status); }

  std::unique_ptr<SignalDatabase> db_;
  std::unique_ptr<SignalRows> rows_;
};

TEST_P(MarkPassedTest, ById) {
  const auto ids = insert({{kNow, "ACTIVE"}, {kNow, "ACTIVE"}, {kNow, "PASSED"}, {kNow, Value()}});
  const std::int64_t v0 = db_->db_version();

  MarkPassedResult r = mark_passed_signals(*db_, 300, ids[1], kNow);
  EXPECT_EQ(r.marked_passed, 1);
  EXPECT_EQ(dump_json(r.to_json()), R"({"ok":true,"marked_passed":1})");
  EXPECT_EQ(db_->db_version(), v0 + 1);
  // A fresh row would never be stale: only the id decides.
  EXPECT_EQ(statuses(),
            (std::map<std::int64_t, std::string>{
                {ids[0], "ACTIVE"}, {ids[1], "PASSED"}, {ids[2], "PASSED"}, {ids[3], "<NULL>"}}));

  // Unknown id and a signal that is already passed change nothing, on both backends alike.
  EXPECT_EQ(mark_passed_signals(*db_, 300, ids[3] + 1000, kNow).marked_passed, 0);
  EXPECT_EQ(mark_passed_signals(*db_, 300, ids[2], kNow).marked_passed, 0);
  // A NULL status is set when its id is named.
  EXPECT_EQ(mark_passed_signals(*db_, 300, ids[3], kNow).marked_passed, 1);
  EXPECT_EQ(statuses().at(ids[3]), "PASSED");
  EXPECT_EQ(statuses().at(ids[0]), "ACTIVE");
  EXPECT_EQ(db_->db_version(), v0 + 4);  // every call counts as a change
}

TEST_P(MarkPassedTest, ByAgeWithOneSecondFloor) {
  const auto ids = insert({{kNow - 1000, "ACTIVE"},
                           {kNow - 1000, "PASSED"},
                           {kNow - 1000, Value()},
                           {kNow - 300, "ACTIVE"},
                           {kNow - 10, "INACTIVE"},
                           {kNow - 1.5, "ACTIVE"},
                           {kNow - 1.0, "ACTIVE"},
                           {kNow - 0.5, "ACTIVE"}});
  const std::int64_t v0 = db_->db_version();

  // Cutoff now - 300: strictly older rows only; a NULL status is never matched by age.
  EXPECT_EQ(mark_passed_signals(*db_, 300, std::nullopt, kNow).marked_passed, 1);
  auto s = statuses();
  EXPECT_EQ(s.at(ids[0]), "PASSED");
  EXPECT_EQ(s.at(ids[2]), "<NULL>");
  EXPECT_EQ(s.at(ids[3]), "ACTIVE");

  // 0, negative and NaN all mean one second; an id of 0 means "by age".
  EXPECT_EQ(mark_passed_signals(*db_, 0, 0, kNow).marked_passed, 3);
  EXPECT_EQ(mark_passed_signals(*db_, -50, std::nullopt, kNow).marked_passed, 0);
  EXPECT_EQ(mark_passed_signals(*db_, std::nan(""), std::nullopt, kNow).marked_passed, 0);
  s = statuses();
  for (int i : {3, 4, 5}) EXPECT_EQ(s.at(ids[i]), "PASSED") << i;
  EXPECT_EQ(s.at(ids[6]), "ACTIVE");  // exactly one second old is not older than the cutoff
  EXPECT_EQ(s.at(ids[7]), "ACTIVE");
  EXPECT_EQ(s.at(ids[2]), "<NULL>");
  EXPECT_EQ(db_->db_version(), v0 + 4);
}

TEST_P(MarkPassedTest, LargeMarkingRoundsOnMysqlOneStatementOnSqlite) {
  insert_many(12000, kNow - 600);
  insert_many(5, kNow - 5, 1);  // fresh: untouched
  const MarkPassedResult r = mark_passed_signals(*db_, 300, std::nullopt, kNow);
  EXPECT_EQ(r.marked_passed, 12000);
  EXPECT_EQ(r.statement_counts, is_mysql() ? (std::vector<std::int64_t>{5000, 5000, 2000})
                                           : (std::vector<std::int64_t>{12000}));
  EXPECT_EQ(count_status("PASSED"), 12000);
  EXPECT_EQ(count_status("ACTIVE"), 5);
}

TEST_P(MarkPassedTest, MysqlRoundsStopAtTheCap) {
  insert_many(10, kNow - 600);
  const MarkPassedRounds small{3, 2, 0ms};
  const MarkPassedResult r = mark_passed_signals(*db_, 300, std::nullopt, kNow, small);
  if (is_mysql()) {
    EXPECT_EQ(r.statement_counts, (std::vector<std::int64_t>{3, 3}));
    EXPECT_EQ(r.marked_passed, 6);
    EXPECT_EQ(count_status("ACTIVE"), 4);  // left for the next call
    EXPECT_EQ(mark_passed_signals(*db_, 300, std::nullopt, kNow, small).marked_passed, 4);
  } else {
    EXPECT_EQ(r.marked_passed, 10);  // SQLite marks in one transaction, not in rounds
  }
  EXPECT_EQ(count_status("PASSED"), 10);
}

TEST_P(MarkPassedTest, DatabaseErrorsArePassedOnWithoutVersionChange) {
  db_->write_txn([](Connection& c) { c.execute("DROP TABLE signals"); });
  const std::int64_t v0 = db_->db_version();
  EXPECT_ANY_THROW(mark_passed_signals(*db_, 300, std::nullopt, kNow));
  EXPECT_ANY_THROW(mark_passed_signals(*db_, 300, 7, kNow));
  EXPECT_EQ(db_->db_version(), v0);
  // The write lock and the pool recover: a later write works.
  EXPECT_NO_THROW(
      db_->write_txn([](Connection& c) { c.execute("CREATE TABLE after_error (v INTEGER)"); }));
}

TEST_P(MarkPassedTest, TaskReadsParamsLenientlyAndPublishesImmediateUpdate) {
  const double now = now_epoch();
  const auto ids =
      insert({{now, "ACTIVE"}, {now, "ACTIVE"}, {now - 400, "ACTIVE"}, {now - 100, "ACTIVE"}});
  std::vector<maintenance::TaskEvent> events;
  auto gov = std::make_shared<maintenance::MemoryGovernor>(
      1.0, 12, [] { return 100.0; }, [] {});
  maintenance::ServerTaskManager mgr(
      gov, nullptr, [&](const maintenance::TaskEvent& e) { events.push_back(e); }, 0, 0);
  std::shared_ptr<SignalDatabase> shared(db_.get(), [](SignalDatabase*) {});
  server::register_mark_passed_task(mgr, shared);

  struct Case {
    Json params;
    std::int64_t marked;
  };
  const Case cases[] = {
      {{{"id", std::to_string(ids[1])}}, 1},         // id as text
      {{{"id", ids[0] + 0.4}}, 1},                   // rounded to the nearest integer
      {{{"id", ids[0]}}, 0},                         // already passed
      {{{"older_than_sec", "abc"}}, 1},              // unreadable -> 300: only the 400 s row
      {{{"id", 0}, {"older_than_sec", "50 s"}}, 0},  // unreadable again -> 300: nothing left
      {{{"id", -3}, {"older_than_sec", "50"}}, 1},   // negative id -> by age, 50 s
  };
  for (const Case& c : cases) {
    events.clear();
    auto [record, result] = mgr.run_task("MARK_STALE_PASSED", c.params);
    EXPECT_EQ(record.status, "DONE") << c.params.dump();
    EXPECT_EQ(record.summary, fmt::format("Marked {} signal(s) as PASSED", c.marked))
        << c.params.dump();
    EXPECT_EQ(result, (Json{{"ok", true}, {"marked_passed", c.marked}})) << c.params.dump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "mark_passed");
    EXPECT_TRUE(events[0].immediate);
    EXPECT_EQ(events[0].payload, result);
  }
  EXPECT_EQ(count_status("PASSED"), 4);

  // A failing run is recorded as an error and publishes nothing.
  db_->write_txn([](Connection& c) { c.execute("DROP TABLE signals"); });
  events.clear();
  EXPECT_ANY_THROW(mgr.run_task("MARK_STALE_PASSED"));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(mgr.list_tasks().front().status, "ERROR");
}

INSTANTIATE_TEST_SUITE_P(Backends, MarkPassedTest, ::testing::Values("sqlite", "mysql"),
                         storage::testing_support::backend_name);

// SQLite marks in one write transaction; the MySQL rounds must keep the write lock between them.
TEST(MarkPassedMysql, WriteLockHeldAcrossRounds) {
  QUELLOR_REQUIRE_MYSQL();
  storage::testing_support::ScratchDb scratch("mysql");
  auto db = open_db(scratch.config());
  SignalRows rows{*db};
  rows.insert_many(4, kNow - 600);
  std::atomic<bool> done{false};
  std::thread marker([&] {
    mark_passed_signals(*db, 300, std::nullopt, kNow, MarkPassedRounds{1, 10, 300ms});
    done = true;
  });
  // Once the first round has committed, more rounds and pauses follow; the lock stays held.
  auto reader = scratch.raw_connection();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reader->execute("SELECT COUNT(*) AS n FROM signals WHERE status = 'PASSED'")
                 .rows.at(0)
                 .at("n")
                 .as_int()
                 .value() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const bool got_lock = db->write_lock().try_lock();
  if (got_lock) db->write_lock().unlock();
  const bool still_running = !done;
  marker.join();
  EXPECT_TRUE(still_running);
  EXPECT_FALSE(got_lock);
  EXPECT_EQ(rows.count_status("PASSED"), 4);
}

}  // namespace
}  // namespace quellor::ingest
