// Bounded LIFO connection pool.
#include "storage/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "common/errors.hpp"
#include "storage/db_error.hpp"

namespace quellor::storage {

namespace {

// Leases this thread holds, per pool (borrowed leases do not count). Tells a nested lease,
// which must not wait without limit for a connection its own thread may be holding.
thread_local std::vector<std::pair<const Pool*, int>> t_held;

int held_here(const Pool* pool) {
  for (const auto& [p, n] : t_held) {
    if (p == pool) return n;
  }
  return 0;
}

// An entry whose count falls to 0 is erased, so the list holds only pools this thread has leases
// on.
void note_held(const Pool* pool, int delta) {
  for (auto it = t_held.begin(); it != t_held.end(); ++it) {
    if (it->first != pool) continue;
    it->second += delta;
    if (it->second <= 0) t_held.erase(it);
    return;
  }
  if (delta > 0) t_held.emplace_back(pool, delta);
}

}  // namespace

// At least 2 connections are allowed whatever the settings say. `give_up_` is raised to `wait_` if
// smaller, so the second wait in lease(), `give_up_ - wait_`, cannot be negative.
Pool::Pool(std::string backend, Opener opener, PoolSettings settings)
    : backend_(std::move(backend)),
      opener_(std::move(opener)),
      max_(std::max(2, settings.max_connections)),
      wait_(settings.acquire_wait),
      give_up_(std::max(settings.give_up_after, settings.acquire_wait)) {
  assert(opener_);
}

// Closes idle connections only. A lease still out keeps a raw pointer to the pool, so every lease
// must end first.
Pool::~Pool() { drain_idle(); }

// Counts places, not just usable connections: idle ones, leased ones and those still being opened.
int Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

PoolStats Pool::stats() const {
  std::lock_guard lock(mutex_);
  PoolStats s = stats_;
  s.open = open_;
  s.idle = idle_.size();
  s.waiting = waiters_.size();
  return s;
}

// The caller holds `mutex_`. The freed place passes straight to the longest waiter: with a bound
// of 4, `open_` goes 4, 3, 4 and that waiter opens the connection. After a surplus, 5 becomes 4
// and nobody is woken, since the pool is still full.
void Pool::release_place_locked() {
  if (open_ > 0) --open_;
  if (open_ < max_ && !waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    ++open_;
    stats_.peak_open = std::max(stats_.peak_open, open_);
    next->may_open = true;
    // Under the lock: the waiter's cv lives on its stack and goes away once it returns.
    next->cv.notify_one();
  }
}

// The caller has already counted the place in `open_` and does not hold `mutex_`. A failed open
// gives the place back, otherwise the pool would shrink by one with each failure.
std::unique_ptr<Connection> Pool::open_reserved() {
  try {
    std::unique_ptr<Connection> conn = opener_();
    if (!conn) throw std::runtime_error("connection opener returned no connection");
    return conn;
  } catch (...) {
    std::lock_guard lock(mutex_);
    release_place_locked();
    throw;
  }
}

// The place is released only after the connection is closed, so a woken waiter does not open its
// own while the old one still exists.
void Pool::close_connection(std::unique_ptr<Connection> conn) noexcept {
  if (!conn) return;
  conn->close();
  conn.reset();
  std::lock_guard lock(mutex_);
  release_place_locked();
}

// The place stays counted throughout; if the replacement cannot be opened, open_reserved()
// releases it.
std::unique_ptr<Connection> Pool::validate_or_replace(std::unique_ptr<Connection> conn) {
  try {
    conn->ping();
    return conn;
  } catch (const std::exception&) {
    // Dead: close it and open a replacement in the same place.
    conn->close();
    conn.reset();
  }
  return open_reserved();
}

Pool::Lease Pool::make_lease(std::unique_ptr<Connection> conn) {
  note_held(this, 1);
  return Lease(this, std::move(conn));
}

Pool::Lease Pool::lease() {
  std::unique_ptr<Connection> conn;
  bool reserved = false;
  {
    std::unique_lock lock(mutex_);
    // An idle connection or a free place is taken only when nobody is queued, so a newcomer cannot
    // overtake a waiter.
    if (waiters_.empty() && !idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < max_) {
      ++open_;
      stats_.peak_open = std::max(stats_.peak_open, open_);
      reserved = true;
    } else {
      Waiter me;
      waiters_.push_back(&me);
      ++stats_.waits;
      const auto granted = [&me] { return me.conn != nullptr || me.may_open; };
      // `me` lives on this stack, so it must leave the queue before the function does. A granted
      // waiter was already removed by whoever granted it.
      const auto leave_queue = [&] {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
      };
      // The lock is held again when the wait returns, so no grant can slip in between the time-out
      // and leaving the queue.
      if (!me.cv.wait_for(lock, wait_, granted)) {
        ++stats_.wait_timeouts;
        if (held_here(this) > 0) {
          // This thread holds a connection of this pool already; every other one may be held
          // by threads waiting for it. Open one beyond the bound rather than wait for ever.
          leave_queue();
          ++open_;
          stats_.peak_open = std::max(stats_.peak_open, open_);
          ++stats_.surplus_opened;
          me.may_open = true;
        } else if (!me.cv.wait_for(lock, give_up_ - wait_, granted)) {
          leave_queue();
          ++stats_.exhausted;
          throw PoolExhaustedError(
              fmt::format("no database connection became free within {:.1f} s ({} open)",
                          std::chrono::duration<double>(give_up_).count(), open_));
        }
      }
      if (me.conn) {
        conn = std::move(me.conn);
      } else {
        reserved = true;
      }
    }
  }
  // Pinging and opening can be slow, so they run after the lock is released.
  conn = reserved ? open_reserved() : validate_or_replace(std::move(conn));
  return make_lease(std::move(conn));
}

// Gives nullopt instead of waiting, but still throws when a connection cannot be opened.
std::optional<Pool::Lease> Pool::try_lease() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) return std::nullopt;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (open_ < max_) {
      ++open_;
      stats_.peak_open = std::max(stats_.peak_open, open_);
    } else {
      return std::nullopt;
    }
  }
  conn = conn ? validate_or_replace(std::move(conn)) : open_reserved();
  return make_lease(std::move(conn));
}

// A waiter receives the connection directly, its place included, so `open_` stays the same and no
// other thread can take it in between. Above the bound the connection is closed even if threads
// wait, which brings `open_` back down.
void Pool::give_back(std::unique_ptr<Connection> conn) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (open_ <= max_) {
      if (!waiters_.empty()) {
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        next->conn = std::move(conn);
        next->cv.notify_one();
        return;
      }
      idle_.push_back(std::move(conn));
      return;
    }
  }
  close_connection(std::move(conn));  // surplus beyond the bound
}

// The list is swapped out first because close_connection() locks `mutex_` itself.
void Pool::drain_idle() {
  std::vector<std::unique_ptr<Connection>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(idle_);
  }
  for (auto& conn : taken) close_connection(std::move(conn));
}

// Connections taken out here still count in `open_`, so a thread may queue meanwhile; give_back()
// then serves it first.
void Pool::shrink_idle() {
  std::vector<std::unique_ptr<Connection>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(idle_);
  }
  for (auto& conn : taken) conn->shrink_memory();
  // Put them back oldest first so the LIFO order is kept.
  for (auto& conn : taken) give_back(std::move(conn));
}

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn)
    : pool_(pool), conn_(std::move(conn)), uncaught_at_start_(std::uncaught_exceptions()) {}

// Holds only a pointer to the owner, which must outlive this lease and must not be moved while it
// exists.
Pool::Lease::Lease(Lease* owner)
    : pool_(owner->pool_), owner_(owner), uncaught_at_start_(std::uncaught_exceptions()) {}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_),
      conn_(std::move(other.conn_)),
      owner_(other.owner_),
      broken_(other.broken_),
      error_handled_(other.error_handled_),
      uncaught_at_start_(other.uncaught_at_start_) {
  // Without a pool the moved-from lease's destructor returns at once, so the lease is not counted
  // down twice.
  other.pool_ = nullptr;
  other.owner_ = nullptr;
}

// Borrowing from a borrowed lease goes to the root owner, so `owner_` points at a lease that holds
// the connection itself.
Pool::Lease Pool::Lease::borrow() {
  assert(conn_ || owner_);
  return Lease(owner_ ? owner_ : this);
}

// Only the first error counts per lease. A borrowed lease marks itself handled, not its owner, so
// the same exception may run the rules again there.
void Pool::Lease::on_error(const std::exception* error) noexcept {
  if (error_handled_ || !pool_) return;
  error_handled_ = true;
  if (owner_) {
    owner_->apply_error_rules(error);
  } else if (conn_) {
    apply_error_rules(error);
  }
}

// A null error applies in any case; MySQL excludes only ClientBadRequestError, while other
// backends react only to DbError. An error that does not apply leaves the transaction open until
// the lease ends. A disconnect is checked first, so no rollback is sent over a lost connection.
void Pool::Lease::apply_error_rules(const std::exception* error) noexcept {
  if (!conn_) return;
  const bool mysql = pool_->backend() == "mysql";
  bool applies;
  if (!error) {
    applies = true;
  } else if (mysql) {
    applies = dynamic_cast<const ClientBadRequestError*>(error) == nullptr;
  } else {
    applies = dynamic_cast<const DbError*>(error) != nullptr;
  }
  if (!applies) return;
  if (mysql && error && is_mysql_disconnect_error(*error)) broken_ = true;
  if (!broken_) {
    try {
      if (conn_->in_transaction()) conn_->rollback();
    } catch (...) {
      broken_ = true;
    }
  }
  if (mysql && !broken_) {
    try {
      if (!conn_->is_alive()) broken_ = true;
    } catch (...) {
      broken_ = true;
    }
  }
}

// The comparison with `uncaught_at_start_` detects only exceptions raised since the lease began:
// one created during unwinding starts at 1 and reacts at 2.
Pool::Lease::~Lease() {
  if (!pool_) return;
  // Unwinding without the error having been classified: apply the rules as for an unknown
  // error.
  if (!error_handled_ && std::uncaught_exceptions() > uncaught_at_start_) on_error(nullptr);
  if (owner_ || !conn_) return;  // a borrowed connection stays with its owner
  // The count belongs to the current thread, so a lease must end on the thread that took it.
  note_held(pool_, -1);
  if (!broken_) {
    try {
      // Work left uncommitted is rolled back even without an error, so the next holder does not
      // inherit an open transaction.
      if (conn_->in_transaction()) conn_->rollback();
    } catch (...) {
      broken_ = true;
    }
  }
  if (broken_) {
    pool_->close_connection(std::move(conn_));
  } else {
    pool_->give_back(std::move(conn_));
  }
}

}  // namespace quellor::storage
