// Bounded LIFO pool of database connections with scoped leases.
//
// Lending: an idle connection is validated (pinged; replaced when dead) and lent; with none
// idle a new one is opened while fewer than max_connections are open; otherwise the caller
// waits up to acquire_wait for one to come back (or a slot to free up) and then opens one
// anyway. The limit is therefore soft: surplus connections are closed when they come back to a
// full pool. The most recently returned connection is lent next.
//
// Returning: the lease's end rolls back an open transaction, closes a broken connection and
// returns a good one to the pool (or closes it when the pool is full). When the scope ends by
// an error, the error rules of Lease::on_error decide whether the connection is broken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/connection.hpp"

namespace quellor::storage {

struct PoolSettings {
  int max_connections = 12;                      // raised to at least 2
  std::chrono::milliseconds acquire_wait{5000};  // wait for a returning connection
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

  // Lends one connection (see the file comment). A failure to open or replace a connection is
  // thrown here, before the caller's scope begins. Thread-safe.
  Lease lease();

  // Runs fn(Connection&) on a lent connection and applies the error rules to an exception
  // that escapes fn before passing it on unchanged. Returns what fn returns.
  template <class F>
  decltype(auto) with_connection(F&& fn);

  // Takes every idle connection out of the pool and closes it; lent ones are not touched.
  void drain_idle();
  // Asks every idle connection to release cached memory and puts it back; one that no longer
  // fits is closed.
  void shrink_idle();

  // Connections open now, idle and lent.
  int open_connections() const;
  std::size_t idle_connections() const;
  int max_connections() const { return max_; }
  const std::string& backend() const { return backend_; }

 private:
  std::unique_ptr<Connection> open_reserved();  // a slot is already counted
  std::unique_ptr<Connection> validate_or_replace(std::unique_ptr<Connection> conn);
  void close_connection(std::unique_ptr<Connection> conn) noexcept;
  void give_back(std::unique_ptr<Connection> conn) noexcept;

  const std::string backend_;
  const Opener opener_;
  const int max_;
  const std::chrono::milliseconds wait_;

  mutable std::mutex mutex_;  // leaf lock: guards idle_ and open_; no database work under it
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;  // back = most recently returned
  int open_ = 0;
};

// One lent connection. Move-only; the destructor returns, rolls back or closes it.
class Pool::Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& conn() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

  // Error rules for a scope that ends with `error` (nullptr: an exception of unknown type).
  // They apply to a database engine error on SQLite, and on MySQL to anything but a
  // ClientBadRequestError: on MySQL a lost-connection error marks the connection broken; a
  // connection not yet broken with an open transaction is rolled back (a failing rollback
  // marks it broken); on MySQL a connection still not broken must answer a liveness probe or
  // is marked broken. Runs at most once per lease; never throws.
  void on_error(const std::exception* error) noexcept;

  // Marks the connection as unusable: it is closed instead of returned.
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn);

  Pool* pool_;
  std::unique_ptr<Connection> conn_;
  bool broken_ = false;
  bool error_handled_ = false;
  int uncaught_at_start_;
};

template <class F>
decltype(auto) Pool::with_connection(F&& fn) {
  Lease lease = this->lease();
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

}  // namespace quellor::storage
