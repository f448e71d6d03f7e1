#include "storage/wal_checkpointer.hpp"

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>

#include "storage/sqlite_connection.hpp"

namespace quellor::storage {

namespace {
constexpr int kCheckpointNice = 10;
}  // namespace

WalCheckpointer::WalCheckpointer(Lender lend, int autocheckpoint_pages, int inline_factor,
                                 std::chrono::milliseconds force_interval,
                                 std::chrono::milliseconds force_wait)
    : lend_(std::move(lend)),
      threshold_(autocheckpoint_pages),
      inline_threshold_(autocheckpoint_pages * inline_factor),
      force_interval_(force_interval),
      force_wait_(force_wait),
      next_inline_(inline_threshold_) {
  thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return (!pending_ && !running_) || stopping_; });
}

void WalCheckpointer::attach(SqliteConnection& conn) {
  sqlite3_wal_hook(conn.handle(), &WalCheckpointer::on_commit, this);
}

long WalCheckpointer::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

long WalCheckpointer::skipped() const {
  std::lock_guard lock(mutex_);
  return skipped_;
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int wal_pages) {
  auto* me = static_cast<WalCheckpointer*>(self);
  me->last_wal_pages_.store(wal_pages, std::memory_order_relaxed);
  // Called after each commit; commits are serialized, so relaxed order is enough here.
  if (wal_pages < me->threshold_) {
    me->next_inline_.store(me->inline_threshold_, std::memory_order_relaxed);  // WAL restarted
  }
  if (wal_pages >= me->next_inline_.load(std::memory_order_relaxed)) {
    // Readers that never pause keep any checkpoint from finishing; the WAL then grows anyway,
    // and each further inline attempt waits for the WAL to double.
    me->next_inline_.store(2 * wal_pages, std::memory_order_relaxed);
    me->inline_attempts_.fetch_add(1, std::memory_order_relaxed);
    // After a running background checkpoint (which stops short of this commit's frames), so
    // that this one reaches the end of the WAL and the next transaction starts it anew. Busy
    // readers are no error here: the next commit tries again.
    std::lock_guard running(me->run_mutex_);
    const int rc =
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return rc == SQLITE_BUSY ? SQLITE_OK : rc;
  }
  if (wal_pages >= me->threshold_) {
    {
      std::lock_guard lock(me->mutex_);
      me->pending_ = true;
    }
    me->wake_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  // Copying pages can wait; the writer and the request threads come first. (Raising a
  // thread's nice value needs no privilege; a failure leaves it as it was.)
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCheckpointNice);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    bool lent = false;
    bool done = false;
    try {
      lent = lend_([&](SqliteConnection& conn) { done = checkpoint(conn); });
    } catch (const std::exception&) {
      // No connection could be opened; the next wake-up tries again.
    }
    lock.lock();
    running_ = false;
    if (done) ++completed_;
    if (!lent) ++skipped_;
    if (!pending_) idle_.notify_all();
  }
  running_ = false;
  pending_ = false;
  idle_.notify_all();
}

bool WalCheckpointer::checkpoint(SqliteConnection& conn) {
  std::lock_guard running(run_mutex_);
  const auto now = std::chrono::steady_clock::now();
  const bool force = last_wal_pages_.load(std::memory_order_relaxed) >= inline_threshold_ &&
                     now - last_forced_ >= force_interval_;
  if (!force) {
    // Busy readers or an error: the next commit past the threshold asks again.
    return sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                     nullptr) == SQLITE_OK;
  }
  last_forced_ = now;
  forced_attempts_.fetch_add(1, std::memory_order_relaxed);
  // The wait for writers and readers runs through the busy handler: shorten it for this call,
  // then give the connection back with its own time-out.
  const int own_timeout = static_cast<int>(
      conn.execute("PRAGMA busy_timeout").rows.at(0)[0].as_int().value_or(0));
  sqlite3_busy_timeout(conn.handle(), static_cast<int>(force_wait_.count()));
  const int rc =
      sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(conn.handle(), own_timeout);
  if (rc != SQLITE_OK) return false;
  forced_completed_.fetch_add(1, std::memory_order_relaxed);
  last_wal_pages_.store(0, std::memory_order_relaxed);
  return true;
}

}  // namespace quellor::storage
