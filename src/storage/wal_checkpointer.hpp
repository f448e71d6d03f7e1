// Moves SQLite's automatic WAL checkpoints off the committing thread. A commit that leaves the
// WAL at or above the auto-checkpoint size only wakes a thread of this object, which runs a
// PASSIVE checkpoint on a connection lent to it for that checkpoint while the next write
// transaction goes on; the writer no longer copies pages into the database file and syncs it
// under the write lock. When the WAL reaches `inline_factor` times that size anyway (the thread
// cannot keep up), the committing connection checkpoints itself, as SQLite would, so the WAL
// stays bounded. Readers that overlap without pause keep a passive checkpoint from ever letting
// the WAL start anew, and it would grow for as long as they do; further inline attempts then
// wait until the WAL has doubled, so that the writer does not repeat a futile checkpoint at every
// commit. While the WAL is past that bound, the thread instead runs a truncating checkpoint, at
// most once per `force_interval`: it holds new writes back, waits up to `force_wait` for the
// readers of older snapshots to finish, and empties the WAL file; a reader still busy then makes
// it give up until the next turn.
//
// The thread keeps no connection between checkpoints. A connection in WAL mode holds a lock on
// the database file while it is open, and while any connection of the process holds one, the
// engine cannot close the descriptors of connections that were closed (closing one would drop
// every lock the process has on the file); a connection kept by this thread would therefore
// keep the descriptors of every connection the pool ever closed.
#pragma once

#include <atomic>
#include <chrono>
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

  WalCheckpointer(Lender lend, int autocheckpoint_pages, int inline_factor = 4,
                  std::chrono::milliseconds force_interval = std::chrono::seconds(10),
                  std::chrono::milliseconds force_wait = std::chrono::milliseconds(500));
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
  // Truncating checkpoints tried, and those that emptied the WAL.
  long forced_attempts() const { return forced_attempts_.load(); }
  long forced_completed() const { return forced_completed_.load(); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int wal_pages);
  void run();
  // One background checkpoint on `conn`; returns true when it completed.
  bool checkpoint(SqliteConnection& conn);

  Lender lend_;
  const int threshold_;
  const int inline_threshold_;
  const std::chrono::milliseconds force_interval_;
  const std::chrono::milliseconds force_wait_;
  std::atomic<long> inline_attempts_{0};
  std::atomic<long> forced_attempts_{0};
  std::atomic<long> forced_completed_{0};
  std::atomic<int> last_wal_pages_{0};  // WAL size after the latest commit
  std::chrono::steady_clock::time_point last_forced_{};  // run() thread only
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
