// WAL checkpoints off the committing thread: done by the background thread, and done inline
// by the committing connection once the WAL reaches its bound; within the pool, the
// checkpointer leaves no descriptor of the database open once the pool is drained.
#include "storage/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "storage/sqlite_connection.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using namespace testing_support;

constexpr int kPages = 50;  // checkpoint threshold of these tests
constexpr int kFactor = 4;  // inline checkpoint from kPages * kFactor pages
constexpr int kTransactions = 100;

class WalCheckpointerTest : public ::testing::Test {
 protected:
  ScratchDb scratch{"sqlite"};
  std::string path = scratch.config().db_path;

  std::unique_ptr<SqliteConnection> open() {
    return SqliteConnection::open(path, SqliteOpenOptions{});
  }

  // Lends the checkpointer one connection, opened on first use, for every checkpoint (as the
  // pool lends its idle ones).
  WalCheckpointer::Lender lender() {
    return [this](const WalCheckpointer::Work& work) {
      if (!lent_) lent_ = open();
      work(*lent_);
      return true;
    };
  }
  std::unique_ptr<SqliteConnection> lent_;  // outlives the checkpointers of the tests

  // Commits kTransactions transactions of about 25 pages each on `conn`.
  void write(SqliteConnection& conn) {
    conn.execute("CREATE TABLE IF NOT EXISTS t (x BLOB)");
    for (int i = 0; i < kTransactions; ++i) {
      conn.begin();
      for (int j = 0; j < 20; ++j) conn.execute("INSERT INTO t VALUES (randomblob(4000))");
      conn.commit();
    }
  }

  // The largest extent the WAL file reached (it is reused from the start, never shrunk).
  std::uintmax_t wal_pages() {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path + "-wal", ec);
    return ec ? 0 : bytes / 4096;
  }
};

TEST_F(WalCheckpointerTest, TheBackgroundThreadCheckpointsAndTheWalStaysSmall) {
  auto writer = open();
  WalCheckpointer checkpointer(lender(), kPages, kFactor);
  checkpointer.attach(*writer);
  write(*writer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (checkpointer.completed() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(checkpointer.completed(), 1);
  // Without any checkpoint the WAL would hold all ~2,500 pages.
  EXPECT_LE(wal_pages(), static_cast<std::uintmax_t>(kPages * kFactor + 60));
  EXPECT_EQ(writer->execute("SELECT COUNT(*) AS n FROM t").rows[0].get("n").as_int(),
            20 * kTransactions);
}

TEST_F(WalCheckpointerTest, TheCommitCheckpointsItselfWhenTheThreadCannotKeepUp) {
  auto writer = open();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    // The thread's connection never opens while the writer runs: it is stuck.
    WalCheckpointer checkpointer(
        [this, released](const WalCheckpointer::Work& work) {
          released.wait();
          work(*open());
          return true;
        },
        kPages, kFactor);
    checkpointer.attach(*writer);
    write(*writer);
    EXPECT_EQ(checkpointer.completed(), 0);
    EXPECT_LE(wal_pages(), static_cast<std::uintmax_t>(kPages * kFactor + 60));
    release.set_value();
    writer.reset();  // connections go before the checkpointer they call
  }
  EXPECT_EQ(open()->execute("SELECT COUNT(*) AS n FROM t").rows[0].get("n").as_int(),
            20 * kTransactions);
}

TEST_F(WalCheckpointerTest, APinnedWalIsNotCheckpointedAtEveryCommit) {
  auto writer = open();
  writer->execute("CREATE TABLE IF NOT EXISTS t (x BLOB)");
  // A reader inside a transaction keeps every later frame in the WAL.
  auto reader = open();
  reader->execute("BEGIN");  // deferred: a read transaction once it reads
  reader->execute("SELECT COUNT(*) AS n FROM t");
  WalCheckpointer checkpointer(lender(), kPages, kFactor);
  checkpointer.attach(*writer);
  write(*writer);
  EXPECT_GT(wal_pages(), static_cast<std::uintmax_t>(kPages * kFactor * 8));  // it grew
  // Attempts at 200, 400, 800, 1600 ... pages, not at each of the ~90 commits past 200.
  EXPECT_GE(checkpointer.inline_attempts(), 1);
  EXPECT_LE(checkpointer.inline_attempts(), 6);
  reader->execute("ROLLBACK");
}

// Two readers whose transactions overlap without pause: at every moment one of them reads an
// older snapshot, so a passive checkpoint never lets the WAL start anew. The truncating
// checkpoint waits for the readers of older snapshots and keeps the WAL within its bound.
TEST_F(WalCheckpointerTest, OverlappingReadersDoNotKeepTheWalGrowing) {
  auto writer = open();
  writer->execute("CREATE TABLE IF NOT EXISTS t (x BLOB)");
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  auto reader_loop = [&](int offset_ms) {
    auto reader = open();
    std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
    while (!stop.load()) {
      reader->execute("BEGIN");
      reader->execute("SELECT COUNT(*) AS n FROM t");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      reader->execute("COMMIT");
      ++reads;
    }
  };
  std::thread r1(reader_loop, 0);
  std::thread r2(reader_loop, 5);
  std::uintmax_t peak = 0;
  {
    WalCheckpointer checkpointer(lender(), kPages, kFactor, std::chrono::milliseconds(0),
                                 std::chrono::milliseconds(2000));
    checkpointer.attach(*writer);
    for (int round = 0; round < 2; ++round) {
      write(*writer);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      peak = std::max(peak, wal_pages());
    }
    checkpointer.wait_idle();
    std::printf("truncating checkpoints: %ld of %ld completed; WAL peak %ju pages; %ld reads\n",
                checkpointer.forced_completed(), checkpointer.forced_attempts(), peak,
                reads.load());
    EXPECT_GE(checkpointer.forced_completed(), 1);
    writer.reset();
  }
  stop = true;
  r1.join();
  r2.join();
  // 200 transactions of ~25 pages: ~5,000 pages if the WAL never started anew.
  EXPECT_LE(peak, static_cast<std::uintmax_t>(8 * kPages * kFactor));
}

// Descriptors open on `path` in this process (the entries of /proc/self/fd that point to it).
int open_descriptors(const std::string& path) {
  const std::filesystem::path target = std::filesystem::canonical(path);
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && link == target) ++n;
  }
  return n;
}

// The checkpointer borrows a pooled connection for each checkpoint instead of keeping one of its
// own: a connection kept open holds a lock on the file, and while the process holds one the
// engine cannot close the descriptor of any connection the pool closes.
TEST(WalCheckpointerInThePool, DescriptorsOfTheDatabaseCloseOnceThePoolIsDrained) {
  ScratchDb scratch("sqlite");
  const std::string path = scratch.config().db_path;
  auto db = open_db(scratch.config());
  db->write_txn([](Connection& c) { c.execute("CREATE TABLE burst (x BLOB)"); });
  const int before = open_descriptors(path);

  // A burst: every connection of the pool open at once, then about 12 MB of writes, enough
  // for background checkpoints.
  const int readers = db->max_connections();
  std::latch all_open(readers);
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      {
        Pool::Lease lease = db->acquire_conn();
        lease->execute("SELECT COUNT(*) FROM burst");
        all_open.arrive_and_wait();
      }
      db->write_txn([](Connection& c) {
        for (int j = 0; j < 10; ++j) c.execute("INSERT INTO burst VALUES (randomblob(100000))");
      });
    });
  }
  for (auto& t : threads) t.join();
  WalCheckpointer& checkpointer = *db->wal_checkpointer();
  checkpointer.wait_idle();
  const int during = open_descriptors(path);
  const PoolStats stats = db->pool_stats();

  db->close_all_connections();
  const int after = open_descriptors(path);
  std::printf(
      "descriptors on the database: %d before, %d after the burst, %d after the drain; "
      "checkpoints %ld completed, %ld skipped\n",
      before, during, after, checkpointer.completed(), checkpointer.skipped());
  EXPECT_GE(checkpointer.completed(), 1);
  EXPECT_LE(stats.peak_open, db->max_connections());
  EXPECT_EQ(after, 0);
  EXPECT_EQ(db->with_conn([](Connection& c) {
    return c.execute("SELECT COUNT(*) AS n FROM burst").rows.at(0).at("n").as_int().value();
  }),
            10 * readers);
  EXPECT_EQ(open_descriptors(path), 1);
}

}  // namespace
}  // namespace quellor::storage
