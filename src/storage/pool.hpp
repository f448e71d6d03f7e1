// Bounded LIFO pool of database connections with scoped leases.
//
// Lending: an idle connection is validated (pinged; replaced when dead) and lent; with none
// idle a new one is opened while fewer than max_connections are open; otherwise the caller
// queues, in arrival order, for a connection to come back (or for an open connection to be
// closed, which lets it open one). The most recently returned connection is lent next.
//
// The bound is kept: each connection carries its own page cache and memory map, sized for
// max_connections of them, so a surplus connection costs memory the server did not plan for.
// A queued caller whose wait passes acquire_wait is counted as a time-out and keeps its place;
// only when it is still waiting after give_up_after does its lease fail (PoolExhaustedError).
// The one exception is a caller that already holds a connection of this pool on its own
// thread: such a nested lease could wait for itself, so after acquire_wait it opens a surplus
// connection anyway, which is closed when it comes back.
//
// Returning: the lease's end rolls back an open transaction, closes a broken connection and
// returns a good one to the first queued caller, else to the pool (a surplus one is closed).
// When the scope ends by an error, the error rules of Lease::on_error decide whether the
// connection is broken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/connection.hpp"
#include "storage/db_error.hpp"

namespace quellor::storage {

struct PoolSettings {
  int max_connections = 12;                        // raised to at least 2
  std::chrono::milliseconds acquire_wait{5000};    // a longer wait counts as a time-out
  std::chrono::milliseconds give_up_after{60000};  // a lease still waiting then fails
};

// A lease that waited give_up_after without getting a connection.
class PoolExhaustedError : public DbUnavailableError {
 public:
  using DbUnavailableError::DbUnavailableError;
};

// Counters of one pool; a snapshot, thread-safe to take.
struct PoolStats {
  int open = 0;                     // connections open now, idle and lent
  std::size_t idle = 0;             // of which idle
  std::size_t waiting = 0;          // leases queued now
  int peak_open = 0;                // the most ever open at once
  std::int64_t waits = 0;           // leases that had to queue
  std::int64_t wait_timeouts = 0;   // of which waited longer than acquire_wait
  std::int64_t surplus_opened = 0;  // connections opened beyond the bound (nested leases)
  std::int64_t exhausted = 0;       // leases that failed after give_up_after
};

class Pool {
 public:
  // Opens one new connection; throws on failure.
  using Opener = std::function<std::unique_ptr<Connection>()>;

  class Lease;

  // `backend` is "sqlite" or "mysql" (it selects the error rules).
  Pool(std::string backend, Opener opener, PoolSettings settings);
  // Closes the idle connections. Every lease must have ended before.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Lends one connection (see the file comment). A failure to open or replace a connection, or
  // PoolExhaustedError, is thrown here, before the caller's scope begins. Thread-safe.
  Lease lease();
  // Lends a connection only when one can be had without queueing (an idle one, or a new one
  // under the bound, and nobody queued before); nullopt otherwise. Thread-safe.
  std::optional<Lease> try_lease();

  // Runs fn(Connection&) on a lent connection and applies the error rules to an exception
  // that escapes fn before passing it on unchanged. Returns what fn returns.
  template <class F>
  decltype(auto) with_connection(F&& fn);
  // The same on a connection the caller already holds.
  template <class F>
  static decltype(auto) run_on(Lease& lease, F&& fn);

  // Takes every idle connection out of the pool and closes it; lent ones are not touched.
  void drain_idle();
  // Asks every idle connection to release cached memory and puts it back; one that no longer
  // fits is closed.
  void shrink_idle();

  // Connections open now, idle and lent.
  int open_connections() const;
  std::size_t idle_connections() const;
  PoolStats stats() const;
  int max_connections() const { return max_; }
  const std::string& backend() const { return backend_; }

 private:
  // One caller queued for a connection; lives on its thread's stack.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;  // handed over by a returning lease
    bool may_open = false;             // a closed connection's place, counted for it
  };

  std::unique_ptr<Connection> open_reserved();  // a place is already counted in open_
  std::unique_ptr<Connection> validate_or_replace(std::unique_ptr<Connection> conn);
  void close_connection(std::unique_ptr<Connection> conn) noexcept;
  // One place fewer in open_; hands it to the first waiter when that brings open_ under the
  // bound. Under mutex_.
  void release_place_locked();
  void give_back(std::unique_ptr<Connection> conn) noexcept;
  Lease make_lease(std::unique_ptr<Connection> conn);

  const std::string backend_;
  const Opener opener_;
  const int max_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds give_up_;

  mutable std::mutex mutex_;  // leaf lock: guards everything below; no database work under it
  std::vector<std::unique_ptr<Connection>> idle_;  // back = most recently returned
  std::deque<Waiter*> waiters_;                    // arrival order; idle_ is empty while any
  int open_ = 0;
  PoolStats stats_;  // the counters (open and idle are filled in by stats())
};

// One lent connection. Move-only; the destructor returns, rolls back or closes it. A lease ends
// on the thread that took it.
//
// A lease may also borrow the connection of another lease (borrow()): it lends the same
// connection, passes its error rules on to that lease and gives nothing back when it ends.
class Pool::Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& conn() { return owner_ ? owner_->conn() : *conn_; }
  Connection* operator->() { return &conn(); }
  Connection& operator*() { return conn(); }

  // A lease on this lease's connection, which stays with this one. It must end first.
  Lease borrow();

  // Error rules for a scope that ends with `error` (nullptr: an exception of unknown type).
  // They apply to a database engine error on SQLite, and on MySQL to anything but a
  // ClientBadRequestError: on MySQL a lost-connection error marks the connection broken; a
  // connection not yet broken with an open transaction is rolled back (a failing rollback
  // marks it broken); on MySQL a connection still not broken must answer a liveness probe or
  // is marked broken. Runs at most once per lease; never throws.
  void on_error(const std::exception* error) noexcept;

  // Marks the connection as unusable: it is closed instead of returned.
  void mark_broken() {
    if (owner_) {
      owner_->mark_broken();
    } else {
      broken_ = true;
    }
  }
  bool broken() const { return owner_ ? owner_->broken() : broken_; }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn);
  explicit Lease(Lease* owner);
  void apply_error_rules(const std::exception* error) noexcept;

  Pool* pool_;
  std::unique_ptr<Connection> conn_;
  Lease* owner_ = nullptr;  // set on a borrowed lease
  bool broken_ = false;
  bool error_handled_ = false;
  int uncaught_at_start_;
};

template <class F>
decltype(auto) Pool::run_on(Lease& lease, F&& fn) {
  try {
    return std::forward<F>(fn)(lease.conn());
  } catch (const std::exception& e) {
    lease.on_error(&e);
    throw;
  } catch (...) {
    lease.on_error(nullptr);
    throw;
  }
}

template <class F>
decltype(auto) Pool::with_connection(F&& fn) {
  Lease lease = this->lease();
  return run_on(lease, std::forward<F>(fn));
}

}  // namespace quellor::storage
