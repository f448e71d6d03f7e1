// Faults from outside the process: a MariaDB connection killed by the server (also in the
// middle of a batched ingest), and a SQLite file held by another writer for longer than the
// lock wait.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/json_text.hpp"
#include "ingest/ingest.hpp"
#include "storage/db_error.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using namespace std::chrono_literals;
using testing_support::open_db;
using testing_support::ScratchDb;

std::int64_t connection_id(Connection& c) {
  return c.execute("SELECT CONNECTION_ID() AS id").rows.at(0).at("id").as_int().value();
}

// Kills server connection `id` from a separate connection once it is running `marker` SQL.
void kill_when_running(const DbConfig& config, std::int64_t id, const std::string& marker) {
  auto admin = MariaDbConnection::open(config);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto rows = admin->execute(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE ?",
        {id, marker + "%"});
    if (rows.rows.at(0).at("n").as_int() == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  admin->execute("KILL CONNECTION ?", {id});
}

TEST(MysqlFault, ConnectionKilledMidQueryFailsTheCallerAndIsNotReturned) {
  QUELLOR_REQUIRE_MYSQL();
  ScratchDb scratch("mysql");
  auto db = open_db(scratch.config());
  db->write_txn([](Connection& c) { c.execute("CREATE TABLE kt (v INT)"); });
  const int open_before = db->open_pool_connections();
  ASSERT_EQ(open_before, 1);

  std::int64_t killed_id = 0;
  std::future<void> killer;
  const auto start = std::chrono::steady_clock::now();
  try {
    db->write_txn([&](Connection& c) {
      killed_id = connection_id(c);
      c.execute("INSERT INTO kt (v) VALUES (1)");
      killer = std::async(std::launch::async, kill_when_running, scratch.config(), killed_id,
                          "SELECT SLEEP");
      c.execute("SELECT SLEEP(20) AS s");
    });
    ADD_FAILURE() << "the killed query did not fail";
  } catch (const DbError& e) {
    EXPECT_TRUE(is_mysql_disconnect_error(e)) << e.what();
  }
  killer.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Closed instead of returned; the next lease gets a fresh, working connection.
  EXPECT_EQ(db->open_pool_connections(), open_before - 1);
  EXPECT_EQ(db->idle_pool_connections(), 0u);
  db->with_conn([&](Connection& c) {
    EXPECT_NE(connection_id(c), killed_id);
    EXPECT_EQ(c.execute("SELECT COUNT(*) AS n FROM kt").rows.at(0).at("n").as_int(), 0);
  });
  EXPECT_EQ(db->open_pool_connections(), 1);
}

TEST(MysqlFault, IdleConnectionKilledByServerIsRevivedBeforeLending) {
  QUELLOR_REQUIRE_MYSQL();
  ScratchDb scratch("mysql");
  auto db = open_db(scratch.config());
  const std::int64_t idle_id = db->with_conn([](Connection& c) { return connection_id(c); });
  MariaDbConnection::open(scratch.config())->execute("KILL CONNECTION ?", {idle_id});
  db->with_conn([&](Connection& c) {
    EXPECT_NE(connection_id(c), idle_id);
    // Session settings hold on the revived connection too.
    const Row r = c.execute(
                       "SELECT @@SESSION.tx_isolation AS iso, "
                       "@@SESSION.innodb_lock_wait_timeout AS lw")
                      .rows.at(0);
    EXPECT_EQ(r.at("iso"), Value("READ-COMMITTED"));
    EXPECT_EQ(r.at("lw").as_int(), 30);
  });
  EXPECT_EQ(db->open_pool_connections(), 1);
}

TEST(MysqlFault, FailingConnectorReachesTheCallerBeforeTheScope) {
  QUELLOR_REQUIRE_MYSQL();
  ScratchDb scratch("mysql");
  int opened = 0;
  bool fail = false;
  auto factory = [&](const DbConfig& cfg) -> std::unique_ptr<Connection> {
    if (fail) throw DbError("mysql", 2003, "MySQL error 2003: Can't connect to server");
    ++opened;
    return MariaDbConnection::open(cfg);
  };
  auto db = open_db(scratch.config(), {}, factory);
  EXPECT_EQ(opened, 1);
  Pool::Lease held = db->acquire_conn();  // the pool is now empty
  fail = true;
  bool body_ran = false;
  EXPECT_THROW(db->with_conn([&](Connection&) { body_ran = true; }), DbError);
  EXPECT_FALSE(body_ran);
  EXPECT_EQ(db->open_pool_connections(), 1);
  // The factory's connections get the session statements.
  EXPECT_EQ(held->execute("SELECT @@SESSION.lock_wait_timeout AS v").rows.at(0).at("v").as_int(),
            30);
}

// The ingest's connection is killed while its batched upsert waits for a row lock, with the
// batch's rows before that row written in its transaction: nothing of the attempt stays, and
// the retry on a fresh connection writes the batch exactly once.
void kill_inside_a_batched_ingest(ingest::MysqlWrites writes) {
  ScratchDb scratch("mysql");
  auto db = open_db(scratch.config());
  ingest::IngestHooks hooks;
  hooks.mysql_writes = writes;
  auto flush = [](double power) {
    Json s = Json::array();
    for (int i = 0; i < 3000; ++i)
      s.push_back({{"freq_mhz", 100.0 + i * 0.01}, {"power_db", power}});
    return dump_json(Json{{"node_id", "rx-1"}, {"signals", s}});
  };
  ingest::ingest_text(*db, flush(-60.0), hooks);

  // Another transaction locks the row of the 2,501st signal: the upserts stop there.
  auto locker = MariaDbConnection::open(scratch.config());
  locker->begin();
  locker->execute("SELECT id FROM signals WHERE node_id = 'rx-1' AND freq_mhz = ? FOR UPDATE",
                  {125.0});
  auto killer = std::async(std::launch::async, [&] {
    auto admin = MariaDbConnection::open(scratch.config());
    admin->execute("SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
    std::int64_t id = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (id == 0 && std::chrono::steady_clock::now() < deadline) {
      const auto running = admin->execute(
          "SELECT ID AS id FROM information_schema.PROCESSLIST "
          "WHERE DB = DATABASE() AND INFO LIKE 'INSERT INTO signals%'");
      // The rows of the batch in the ingest's open transaction: 2,500 once the upserts have
      // reached the locked row.
      const std::int64_t written =
          admin->execute("SELECT COUNT(*) AS n FROM signals WHERE power_db = -50.0")
              .rows.at(0)
              .at("n")
              .as_int()
              .value();
      if (!running.rows.empty() && written == 2500) {
        id = running.rows[0].at("id").as_int().value();
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (id != 0) admin->execute("KILL CONNECTION ?", {id});
    locker->rollback();  // the retry must not wait for the lock
    return id;
  });
  const auto result = ingest::ingest_text(*db, flush(-50.0), hooks);
  const std::int64_t killed_id = killer.get();

  ASSERT_NE(killed_id, 0) << "the upserts never waited for the locked row";
  EXPECT_EQ(result.processed, 3000);
  const Row r = db->with_conn([&](Connection& c) {
    EXPECT_NE(connection_id(c), killed_id);
    return c
        .execute(
            "SELECT COUNT(*) AS n, SUM(hits = 2 AND power_db = -50.0 AND prev_power_db = "
            "-60.0) AS updated_once, (SELECT COUNT(*) FROM signal_change_events) AS events "
            "FROM signals")
        .rows.at(0);
  });
  EXPECT_EQ(r.at("n").as_int(), 3000);
  EXPECT_EQ(r.at("updated_once").as_int(), 3000);
  EXPECT_EQ(r.at("events").as_int(), 6000);  // 3,000 new signals, then 3,000 changes
}

TEST(MysqlFault, ConnectionKilledInsideABatchedIngestLeavesNothingAndIsRetriedOnce) {
  QUELLOR_REQUIRE_MYSQL();
  // Parameter arrays send the 3,000 upserts in one exchange; multi-row statements in two of
  // 1,500, so the kill comes in the second one with the first one's rows written.
  for (const ingest::MysqlWrites writes :
       {ingest::MysqlWrites::kBatched, ingest::MysqlWrites::kMultiRow}) {
    SCOPED_TRACE(writes == ingest::MysqlWrites::kBatched ? "parameter arrays"
                                                         : "multi-row statements");
    kill_inside_a_batched_ingest(writes);
  }
}

// Holds SQLite's write lock on `path` from a separate engine handle.
class SqliteLockHolder {
 public:
  explicit SqliteLockHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS lock_probe (x);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~SqliteLockHolder() { release(); }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(SqliteFault, WriterLockedOutLongerThanTheBusyWaitGetsTheEngineError) {
  ScratchDb scratch("sqlite");
  StorageTuning tuning;
  tuning.sqlite_busy_timeout_ms = 300;
  auto db = open_db(scratch.config(), tuning);
  db->write_txn([](Connection& c) { c.execute("CREATE TABLE lt (v INTEGER)"); });

  SqliteLockHolder holder(scratch.config().db_path);
  const auto start = std::chrono::steady_clock::now();
  try {
    db->write_txn([](Connection& c) { c.execute("INSERT INTO lt (v) VALUES (1)"); });
    ADD_FAILURE() << "the write did not fail";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  // Reads still work while the writer holds the lock (WAL).
  EXPECT_EQ(db->with_conn([](Connection& c) { return c.execute("SELECT v FROM lt").rows.size(); }),
            0u);
  EXPECT_EQ(db->open_pool_connections(), 1);  // the connection went back to the pool

  holder.release();
  db->write_txn([](Connection& c) { c.execute("INSERT INTO lt (v) VALUES (1)"); });
  EXPECT_EQ(db->with_conn([](Connection& c) { return c.execute("SELECT v FROM lt").rows.size(); }),
            1u);
}

TEST(SqliteFault, StartupOnALockedFileStopsWithTheEngineError) {
  ScratchDb scratch("sqlite");
  open_db(scratch.config()).reset();  // creates the file in WAL mode
  SqliteLockHolder holder(scratch.config().db_path);
  StorageTuning tuning;
  tuning.sqlite_busy_timeout_ms = 200;
  const auto start = std::chrono::steady_clock::now();
  try {
    open_db(scratch.config(), tuning);
    ADD_FAILURE() << "start-up did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quellor::storage
