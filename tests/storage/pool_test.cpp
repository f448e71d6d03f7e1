// Pool and write-transaction rules on both backends: LIFO lending, the bound with its wait (a
// nested lease's surplus, queued leases, giving up), what happens to a connection when its scope
// ends by an error, pins and nesting, memory relief.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "storage/db_error.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using namespace std::chrono_literals;
using testing_support::BackendTest;
using testing_support::open_db;

// Exercises connection lending and write transactions of SignalDatabase against a scratch database
// on each backend. Tests hold leases, pins or transactions in chosen scopes and then compare
// connection addresses, pool counters and the row count of a small table. A lease goes back when
// its object is destroyed, so scopes and optional resets decide the order of events. Timing tests
// shorten the waits through StorageTuning, and who holds the connections matters: a thread that
// waits while holding them itself is treated differently from one waiting on other threads.
class PoolTest : public BackendTest {
 protected:
  std::unique_ptr<SignalDatabase> open(StorageTuning tuning = {}) {
    auto db = open_db(config(), tuning);
    // Runs on the connection already in the pool, so a test still starts with one open and idle
    // connection. The table must not exist yet, so call this once per scratch database.
    db->write_txn([](Connection& c) { c.execute("CREATE TABLE pt (v INTEGER)"); });
    return db;
  }
  // Reads through with_conn, so inside a pin it uses the pinned connection instead of borrowing
  // another.
  static std::int64_t rows_in(SignalDatabase& db) {
    return db.with_conn([](Connection& c) {
      return c.execute("SELECT COUNT(*) AS n FROM pt").rows.at(0).at("n").as_int().value();
    });
  }
};

TEST_P(PoolTest, ServerDefaultsAreTwelveConnectionsAndFiveSeconds) {
  const StorageTuning defaults;
  EXPECT_EQ(defaults.max_connections, 12);
  EXPECT_EQ(defaults.acquire_wait, 5000ms);
  EXPECT_EQ(defaults.sqlite_busy_timeout_ms, 15000);
  auto db = open();
  EXPECT_EQ(db->max_connections(), 12);
  EXPECT_EQ(db->db_version(), 1);
  EXPECT_EQ(db->open_pool_connections(), 1);  // the schema's connection stays in the pool
  EXPECT_EQ(db->idle_pool_connections(), 1u);
}

TEST_P(PoolTest, MostRecentlyReturnedConnectionIsLentNext) {
  auto db = open();
  // The optional lets the test return each lease at a chosen moment instead of at scope end.
  std::optional<Pool::Lease> a(db->acquire_conn());
  std::optional<Pool::Lease> b(db->acquire_conn());
  Connection* first = &a->conn();
  Connection* second = &b->conn();
  ASSERT_NE(first, second);
  b.reset();
  a.reset();  // returned last
  // The temporary lease ends with this statement, so the connection is idle again before the count
  // below.
  EXPECT_EQ(&db->acquire_conn().conn(), first);
  EXPECT_EQ(db->open_pool_connections(), 2);
}

TEST_P(PoolTest, FullPoolWaitsThenOpensASurplusConnectionThatIsClosedOnReturn) {
  StorageTuning tuning;
  tuning.max_connections = 2;
  tuning.acquire_wait = 300ms;
  auto db = open(tuning);
  {
    Pool::Lease a = db->acquire_conn();
    Pool::Lease b = db->acquire_conn();
    const auto start = std::chrono::steady_clock::now();
    // This thread holds both connections itself, so waiting cannot free one; after acquire_wait
    // the pool goes over its bound instead.
    Pool::Lease c = db->acquire_conn();
    // Slightly under the 300 ms wait, to tolerate timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
    EXPECT_EQ(db->open_pool_connections(), 3);
    c->execute("SELECT 1");
  }
  // Locals are destroyed in reverse order, so c goes back first, while three connections are open
  // against a bound of two.
  EXPECT_EQ(db->idle_pool_connections(), 2u);
  EXPECT_EQ(db->open_pool_connections(), 2);
}

TEST_P(PoolTest, WaiterGetsAConnectionThatComesBack) {
  StorageTuning tuning;
  tuning.max_connections = 2;
  tuning.acquire_wait = 3000ms;
  auto db = open(tuning);
  std::optional<Pool::Lease> a(db->acquire_conn());
  Pool::Lease b = db->acquire_conn();
  // Taken before the thread starts, because from then on only the releaser touches a until it is
  // joined.
  Connection* returning = &a->conn();
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    a.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  Pool::Lease c = db->acquire_conn();
  const auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_EQ(&c.conn(), returning);
  // Well below the 3000 ms wait, so the lease was served by the return at about 100 ms and not by
  // a timeout.
  EXPECT_LT(waited, 2000ms);
  EXPECT_EQ(db->open_pool_connections(), 2);
}

// Polls `done` (a count reaching its value) for up to 10 s; the deadline only ends a test that
// would otherwise hang.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep.
  return done();
}

// Callers on other threads than the holders never get a connection beyond the bound: a wait
// past acquire_wait is counted and goes on, and queued callers are served in arrival order.
TEST_P(PoolTest, QueuedLeasesKeepTheBoundAndAreServedInArrivalOrder) {
  StorageTuning tuning;
  tuning.max_connections = 2;
  tuning.acquire_wait = 100ms;
  auto db = open(tuning);
  std::optional<Pool::Lease> a(db->acquire_conn());
  std::optional<Pool::Lease> b(db->acquire_conn());
  std::mutex order_mutex;
  std::vector<int> order;
  auto reader = [&](int id) {
    // id is copied because the parameter is gone once reader returns, while the thread still runs.
    return std::thread([&, id] {
      Pool::Lease lease = db->acquire_conn();
      lease->execute("SELECT 1");
      std::lock_guard lock(order_mutex);
      // The lease is still held here, so an id is recorded before its connection can reach the
      // next caller.
      order.push_back(id);
    });
  };
  std::thread first = reader(1);
  // The second reader starts only once the first is known to be queued, which fixes the arrival
  // order.
  ASSERT_TRUE(eventually([&] { return db->pool_stats().waits == 1; }));
  std::thread second = reader(2);
  // Both readers are now past acquire_wait and still queued, with no third connection opened.
  ASSERT_TRUE(eventually([&] { return db->pool_stats().wait_timeouts == 2; }));
  EXPECT_EQ(db->open_pool_connections(), 2);
  a.reset();
  first.join();
  b.reset();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  const PoolStats stats = db->pool_stats();
  EXPECT_EQ(stats.peak_open, 2);
  EXPECT_EQ(stats.waits, 2);
  EXPECT_EQ(stats.wait_timeouts, 2);
  EXPECT_EQ(stats.surplus_opened, 0);
  EXPECT_EQ(stats.open, 2);
  EXPECT_EQ(stats.idle, 2u);
}

TEST_P(PoolTest, ALeaseThatWaitsPastTheGiveUpTimeFailsWithoutOpeningAConnection) {
  StorageTuning tuning;
  tuning.max_connections = 2;
  tuning.acquire_wait = 50ms;
  tuning.give_up_after = 200ms;
  auto db = open(tuning);
  Pool::Lease a = db->acquire_conn();
  Pool::Lease b = db->acquire_conn();
  // The request must come from another thread: the holder itself would be given a surplus
  // connection instead of an error.
  std::thread other([&] { EXPECT_THROW(db->acquire_conn(), PoolExhaustedError); });
  other.join();
  const PoolStats stats = db->pool_stats();
  EXPECT_EQ(stats.exhausted, 1);
  // The lease waits 200 ms, four times acquire_wait, yet its timeout is counted once.
  EXPECT_EQ(stats.wait_timeouts, 1);
  EXPECT_EQ(stats.peak_open, 2);
  EXPECT_EQ(db->open_pool_connections(), 2);
}

// A pinned connection is the one every read of the thread gets, nested pins included; other
// threads are not affected, and the pin's end returns it.
TEST_P(PoolTest, APinLendsItsConnectionToEveryReadOfItsThread) {
  auto db = open();
  Connection* pinned = nullptr;
  {
    SignalDatabase::ConnPin pin(*db);
    pinned = &db->acquire_conn().conn();
    // LIFO lending alone would also give this match, since the previous lease has ended. The
    // nested read further down is the case that needs the pin.
    EXPECT_EQ(&db->acquire_conn().conn(), pinned);
    {
      SignalDatabase::ConnPin inner(*db);
      db->with_conn([&](Connection& c) {
        EXPECT_EQ(&c, pinned);
        EXPECT_EQ(rows_in(*db), 0);  // a read nested in a read: still the same connection
      });
    }
    Connection* elsewhere = nullptr;
    // Joined at once, so the pointer is written before it is compared; it is never dereferenced.
    std::thread([&] { elsewhere = &db->acquire_conn().conn(); }).join();
    EXPECT_NE(elsewhere, pinned);
    // A failing read inside the pin gets the error rules and leaves the pin usable.
    EXPECT_THROW(db->with_conn([](Connection& c) { c.execute("SELECT * FROM no_such_table"); }),
                 DbError);
    EXPECT_EQ(rows_in(*db), 0);
    EXPECT_EQ(db->open_pool_connections(), 2);
    // Only the other thread's connection is idle; the pinned one counts as open but lent.
    EXPECT_EQ(db->idle_pool_connections(), 1u);
  }
  EXPECT_EQ(db->idle_pool_connections(), 2u);
  EXPECT_EQ(db->pool_stats().peak_open, 2);
}

TEST_P(PoolTest, WriteTxnCommitsOrRollsBackAndKeepsHealthyConnections) {
  auto db = open();
  db->write_txn([](Connection& c) { c.execute("INSERT INTO pt (v) VALUES (1)"); });
  EXPECT_EQ(rows_in(*db), 1);

  // A client error and an engine error both roll back; the connection goes back to the pool.
  EXPECT_THROW(db->write_txn([](Connection& c) {
    // This insert succeeds before the throw, so an unchanged row count proves the rollback.
    c.execute("INSERT INTO pt (v) VALUES (2)");
    throw ClientBadRequestError("bad input");
  }),
               ClientBadRequestError);
  EXPECT_THROW(db->write_txn([](Connection& c) {
    c.execute("INSERT INTO pt (v) VALUES (3)");
    // A failed statement does not undo the insert before it on either engine; the transaction has
    // to be rolled back explicitly.
    c.execute("INSERT INTO no_such_table (v) VALUES (3)");
  }),
               DbError);
  EXPECT_EQ(rows_in(*db), 1);
  EXPECT_EQ(db->open_pool_connections(), 1);
  EXPECT_EQ(db->idle_pool_connections(), 1u);
  EXPECT_FALSE(db->acquire_conn()->in_transaction());
}

TEST_P(PoolTest, NestedWriteTxnJoinsTheOuterTransaction) {
  auto db = open();
  const int result = db->write_txn([&](Connection& outer) {
    outer.execute("INSERT INTO pt (v) VALUES (1)");
    return db->write_txn([&](Connection& inner) {
      EXPECT_EQ(&inner, &outer);
      inner.execute("INSERT INTO pt (v) VALUES (2)");
      return 42;
    });
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(rows_in(*db), 2);
  EXPECT_THROW(db->write_txn([&](Connection& outer) {
    outer.execute("INSERT INTO pt (v) VALUES (3)");
    // The inner call must not commit by itself: rows 3 and 4 both vanish when the outer body
    // throws, and the count stays at 2.
    db->write_txn([](Connection& inner) { inner.execute("INSERT INTO pt (v) VALUES (4)"); });
    throw std::runtime_error("abort after nested write");
  }),
               std::runtime_error);
  EXPECT_EQ(rows_in(*db), 2);
}

TEST_P(PoolTest, MemoryReliefShrinksOrDrainsIdleConnections) {
  auto db = open();
  int cleared = 0;
  db->add_cache_clearer([&] { ++cleared; });
  {
    // Three leases held together force three separate connections; taken one after another they
    // would all reuse the same one.
    Pool::Lease a = db->acquire_conn();
    Pool::Lease b = db->acquire_conn();
    Pool::Lease c = db->acquire_conn();
  }
  ASSERT_EQ(db->idle_pool_connections(), 3u);
  // Without the argument idle connections are kept; with true, below, they are closed.
  db->clear_caches_and_shrink();
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(db->idle_pool_connections(), 3u);
  EXPECT_EQ(db->open_pool_connections(), 3);

  // Takes one of the three idle connections, so the drain closes two and leaves one open.
  Pool::Lease lent = db->acquire_conn();
  db->clear_caches_and_shrink(true);
  EXPECT_EQ(cleared, 2);
  EXPECT_EQ(db->idle_pool_connections(), 0u);
  EXPECT_EQ(db->open_pool_connections(), 1);  // the lent one is untouched
  lent->execute("SELECT 1");
}

TEST_P(PoolTest, VersionCounterAndIngestTelemetry) {
  auto db = open();
  EXPECT_EQ(db->db_version(), 1);
  EXPECT_EQ(db->bump_db_version(), 2);
  EXPECT_EQ(db->db_version(), 2);
  // Record counts 0 to 500 sum to 500 * 501 / 2 = 125250. The recent list holds 500 entries, so
  // the 501st pushes out the entry with count 0 and the front becomes 1.
  for (int i = 0; i < 501; ++i) db->record_ingest(i, 2.5);
  const IngestTelemetry t = db->ingest_telemetry();
  EXPECT_EQ(t.total_ingest_batches, 501);
  EXPECT_EQ(t.total_ingested_records, 500LL * 501 / 2);
  EXPECT_DOUBLE_EQ(t.total_ingest_ms, 501 * 2.5);
  ASSERT_EQ(t.recent.size(), 500u);
  EXPECT_EQ(t.recent.front().second, 1);  // the oldest entry was dropped
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolTest, ::testing::Values("sqlite", "mysql"),
                         testing_support::backend_name);

TEST(StorageSettings, ConstructorBoundsItsArguments) {
  testing_support::ScratchDb scratch("sqlite");
  // Out-of-range values are raised to their minimum rather than rejected: the timeout of -3 and
  // the minimum age of -1 become 0, and 0 sweeps becomes 1. The directory name is trimmed.
  SignalDatabase db(scratch.config(), 5.0, -3.0, "  reports  ", 0, -1.0);
  EXPECT_EQ(db.node_timeout_sec(), 0.0);
  EXPECT_EQ(db.reports_dir(), "reports");
  EXPECT_EQ(db.gone_after_sweeps(), 1);
  EXPECT_EQ(db.gone_min_sec(), 0.0);
  EXPECT_EQ(db.backend(), "sqlite");
  EXPECT_EQ(db.db_path(), scratch.config().db_path);
  EXPECT_EQ(db.display_target(), scratch.config().display);
  EXPECT_EQ(db.sqlite_sizing().cache_mb, 34);
}

}  // namespace
}  // namespace quellor::storage
