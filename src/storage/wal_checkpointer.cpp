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

WalCheckpointer::WalCheckpointer(Lender lend, int autocheckpoint_pages, int inline_factor)
    : lend_(std::move(lend)),
      threshold_(autocheckpoint_pages),
      inline_threshold_(autocheckpoint_pages * inline_factor),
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
      lent = lend_([&](SqliteConnection& conn) {
        std::lock_guard running(run_mutex_);
        // Busy readers or an error: the next commit past the threshold asks again.
        done = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                         nullptr) == SQLITE_OK;
      });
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

}  // namespace quellor::storage
