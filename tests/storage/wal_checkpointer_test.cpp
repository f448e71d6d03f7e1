// WAL checkpoints off the committing thread: done by the background thread, and done inline
// by the committing connection once the WAL reaches its bound.
#include "storage/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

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
  WalCheckpointer checkpointer([this] { return open(); }, kPages, kFactor);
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
        [this, released] {
          released.wait();
          return open();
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
  WalCheckpointer checkpointer([this] { return open(); }, kPages, kFactor);
  checkpointer.attach(*writer);
  write(*writer);
  EXPECT_GT(wal_pages(), static_cast<std::uintmax_t>(kPages * kFactor * 8));  // it grew
  // Attempts at 200, 400, 800, 1600 ... pages, not at each of the ~90 commits past 200.
  EXPECT_GE(checkpointer.inline_attempts(), 1);
  EXPECT_LE(checkpointer.inline_attempts(), 6);
  reader->execute("ROLLBACK");
}

}  // namespace
}  // namespace quellor::storage
