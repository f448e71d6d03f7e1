// Moves SQLite's automatic WAL checkpoints off the committing thread. A commit that leaves the
// WAL at or above the auto-checkpoint size only wakes a thread of this object, which runs a
// PASSIVE checkpoint on a connection of its own while the next write transaction goes on; the
// writer no longer copies pages into the database file and syncs it under the write lock.
// When the WAL reaches `inline_factor` times that size anyway (the thread cannot keep up), the
// committing connection checkpoints itself, as SQLite would, so the WAL stays bounded. Readers
// that overlap without pause keep any checkpoint from completing and the WAL grows whatever is
// done; further inline attempts then wait until the WAL has doubled, so that the writer does
// not repeat a futile checkpoint at every commit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;

namespace quellor::storage {

class SqliteConnection;

class WalCheckpointer {
 public:
  using Opener = std::function<std::unique_ptr<SqliteConnection>()>;

  // `open` gives the thread its connection (opened on first use, again after an error).
  WalCheckpointer(Opener open, int autocheckpoint_pages, int inline_factor = 4);
  // Stops the thread (a running checkpoint finishes first) and closes its connection.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Replaces the automatic checkpoint of `conn` by this object. The object must outlive it.
  void attach(SqliteConnection& conn);

  // Checkpoints the background thread has completed, and checkpoints committing connections
  // ran themselves (for tests and diagnostics).
  long completed() const;
  long inline_attempts() const { return inline_attempts_.load(); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int wal_pages);
  void run();

  Opener open_;
  const int threshold_;
  const int inline_threshold_;
  std::atomic<long> inline_attempts_{0};
  std::atomic<int> next_inline_;  // WAL size of the next inline attempt
  std::mutex run_mutex_;          // one checkpoint at a time, background or inline
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  long completed_ = 0;
  std::thread thread_;
};

}  // namespace quellor::storage
