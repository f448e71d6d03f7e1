// Bounded LIFO connection pool.
#include "storage/pool.hpp"

#include <algorithm>
#include <cassert>

#include "common/errors.hpp"
#include "storage/db_error.hpp"

namespace quellor::storage {

Pool::Pool(std::string backend, Opener opener, PoolSettings settings)
    : backend_(std::move(backend)),
      opener_(std::move(opener)),
      max_(std::max(2, settings.max_connections)),
      wait_(settings.acquire_wait) {
  assert(opener_);
}

Pool::~Pool() { drain_idle(); }

int Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::unique_ptr<Connection> Pool::open_reserved() {
  try {
    std::unique_ptr<Connection> conn = opener_();
    if (!conn) throw std::runtime_error("connection opener returned no connection");
    return conn;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      if (open_ > 0) --open_;
    }
    returned_.notify_one();
    throw;
  }
}

void Pool::close_connection(std::unique_ptr<Connection> conn) noexcept {
  if (!conn) return;
  conn->close();
  conn.reset();
  {
    std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
  }
  returned_.notify_one();
}

std::unique_ptr<Connection> Pool::validate_or_replace(std::unique_ptr<Connection> conn) {
  try {
    conn->ping();
    return conn;
  } catch (const std::exception&) {
    // Dead: close it and open a replacement in the same slot.
    conn->close();
    conn.reset();
  }
  return open_reserved();
}

Pool::Lease Pool::lease() {
  std::unique_ptr<Connection> conn;
  bool reserved = false;
  {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return !idle_.empty() || open_ < max_; };
    if (!ready()) returned_.wait_for(lock, wait_, ready);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // under the limit, or the wait ran out: open one anyway
      reserved = true;
    }
  }
  conn = reserved ? open_reserved() : validate_or_replace(std::move(conn));
  return Lease(this, std::move(conn));
}

void Pool::give_back(std::unique_ptr<Connection> conn) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (static_cast<int>(idle_.size()) < max_) {
      idle_.push_back(std::move(conn));
    }
  }
  if (conn) {
    close_connection(std::move(conn));  // surplus beyond a full pool
  } else {
    returned_.notify_one();
  }
}

void Pool::drain_idle() {
  std::vector<std::unique_ptr<Connection>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(idle_);
  }
  for (auto& conn : taken) close_connection(std::move(conn));
}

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

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_),
      conn_(std::move(other.conn_)),
      broken_(other.broken_),
      error_handled_(other.error_handled_),
      uncaught_at_start_(other.uncaught_at_start_) {
  other.pool_ = nullptr;
}

void Pool::Lease::on_error(const std::exception* error) noexcept {
  if (error_handled_ || !conn_) return;
  error_handled_ = true;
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

Pool::Lease::~Lease() {
  if (!pool_ || !conn_) return;
  // Unwinding without the error having been classified: apply the rules as for an unknown
  // error.
  if (!error_handled_ && std::uncaught_exceptions() > uncaught_at_start_) on_error(nullptr);
  if (!broken_) {
    try {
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
