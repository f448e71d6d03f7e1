// Moves SQLite's automatic WAL checkpoints off the committing thread. A commit that leaves the
// WAL at or above the auto-checkpoint size only wakes a thread of this object, which runs a
// PASSIVE checkpoint on a connection lent to it for that checkpoint while the next write
// transaction goes on; the writer no longer copies pages into the database file and syncs it
// under the write lock. When the WAL reaches `inline_factor` times that size anyway (the thread
// cannot keep up), the committing connection checkpoints itself, as SQLite would, so the WAL
// stays bounded. Readers that overlap without pause keep any checkpoint from completing and the
// WAL grows whatever is done; further inline attempts then wait until the WAL has doubled, so
// that the writer does not repeat a futile checkpoint at every commit.
//
// The thread keeps no connection between checkpoints. A connection in WAL mode holds a lock on
// the database file while it is open, and while any connection of the process holds one, the
// engine cannot close the descriptors of connections that were closed (closing one would drop
// every lock the process has on the file); a connection kept by this thread would therefore
// keep the descriptors of every connection the pool ever closed.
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
  using Work = std::function<void(SqliteConnection&)>;
  // Runs the work on a connection to the database lent for the call and returns true; or
  // returns false at once, without running it, when no connection is free. May throw.
  using Lender = std::function<bool(const Work&)>;

  WalCheckpointer(Lender lend, int autocheckpoint_pages, int inline_factor = 4);
  // Stops the thread (stop()).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Replaces the automatic checkpoint of `conn` by this object. The object must outlive it.
  void attach(SqliteConnection& conn);

  // Stops the thread; a running checkpoint finishes first. Commits after it still checkpoint
  // inline. Idempotent.
  void stop();
  // Returns once no background checkpoint is running or asked for (tests and shutdown).
  void wait_idle();

  // Checkpoints the background thread has completed, turns it skipped because no connection
  // was free, and checkpoints committing connections ran themselves (for tests and
  // diagnostics).
  long completed() const;
  long skipped() const;
  long inline_attempts() const { return inline_attempts_.load(); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int wal_pages);
  void run();

  Lender lend_;
  const int threshold_;
  const int inline_threshold_;
  std::atomic<long> inline_attempts_{0};
  std::atomic<int> next_inline_;  // WAL size of the next inline attempt
  std::mutex run_mutex_;          // one checkpoint at a time, background or inline
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool pending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  long completed_ = 0;
  long skipped_ = 0;
  std::thread thread_;
};

}  // namespace quellor::storage
