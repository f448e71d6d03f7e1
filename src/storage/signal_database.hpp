// SignalDatabase: the one storage object of the server. It owns the database configuration,
// the connection pool, the write lock, the database version counter and the ingest telemetry,
// and brings the schema up to date when it is constructed.
//
// Every write transaction goes through write_txn(): write lock -> lease -> begin -> body ->
// commit (rollback on any error). Reads use with_conn() or acquire_conn() and never take the
// write lock. Lock order: the write lock before a lease; the pool, cache, telemetry and sweep
// locks are leaf locks under which no database work is done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "maintenance/memory_governor.hpp"
#include "maintenance/memory_sizing.hpp"
#include "common/constants.hpp"
#include "storage/connection.hpp"
#include "storage/db_config.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite_connection.hpp"
#include "storage/wal_checkpointer.hpp"

namespace quellor::storage {

// Replaces the MySQL client library when opening MySQL connections (tests inject connections
// that fail on purpose). Receives the configuration; returns an open connection. The session
// statements are run on what it returns.
using MysqlConnectorFactory = std::function<std::unique_ptr<Connection>(const DbConfig&)>;

// Pool and engine settings; the defaults are the server's.
struct StorageTuning {
  int max_connections = MAX_POOL_CONNECTIONS;      // raised to at least 2
  std::chrono::milliseconds acquire_wait{5000};    // wait for a returning pooled connection
  std::chrono::milliseconds give_up_after{60000};  // a lease still waiting then fails
  int sqlite_busy_timeout_ms = 15000;              // only tests shorten it
};

// Snapshot of the ingest telemetry counters.
struct IngestTelemetry {
  std::int64_t total_ingested_records = 0;
  std::int64_t total_ingest_batches = 0;
  double total_ingest_ms = 0.0;
  // (monotonic time, records) per ingest call, oldest first, at most 500 entries.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> recent;
};

// Figures of the last database optimization.
struct OptimizeStats {
  std::int64_t last_version = 0;
  std::string last_at;  // UTC time text, "" before the first
  double last_ms = 0.0;
  std::int64_t runs = 0;
};

class SignalDatabase : public maintenance::ReliefTarget {
 public:
  static constexpr std::size_t kRecentIngestCapacity = 500;

  // Opens the first connection and creates or migrates the schema in one write transaction.
  // node_timeout_sec and gone_min_sec are raised to at least 0, gone_after_sweeps to at least
  // 1; reports_dir is trimmed ("" = none). Throws std::runtime_error (DbError for engine
  // errors) with the failure's message when the database cannot be opened or the schema step
  // fails.
  SignalDatabase(DbConfig config, maintenance::SqliteSizing sizing, double node_timeout_sec,
                 std::string reports_dir, int gone_after_sweeps, double gone_min_sec,
                 MysqlConnectorFactory mysql_factory = {}, StorageTuning tuning = {});
  // As above with the SQLite figures derived from the RAM ceiling and the pool size.
  SignalDatabase(DbConfig config, double max_ram_gb, double node_timeout_sec,
                 std::string reports_dir, int gone_after_sweeps, double gone_min_sec,
                 MysqlConnectorFactory mysql_factory = {}, StorageTuning tuning = {});
  // Closes the idle connections. Every lease must have ended before.
  ~SignalDatabase() override;
  SignalDatabase(const SignalDatabase&) = delete;
  SignalDatabase& operator=(const SignalDatabase&) = delete;

  const DbConfig& db_config() const { return config_; }
  const std::string& backend() const { return config_.backend; }
  bool is_mysql() const { return config_.is_mysql(); }
  const std::string& db_path() const { return config_.db_path; }
  const std::string& display_target() const { return config_.display; }
  const maintenance::SqliteSizing& sqlite_sizing() const { return sizing_; }

  double node_timeout_sec() const { return node_timeout_sec_; }
  const std::string& reports_dir() const { return reports_dir_; }
  int gone_after_sweeps() const { return gone_after_sweeps_; }
  double gone_min_sec() const { return gone_min_sec_; }

  // ---- connections -------------------------------------------------------------------------

  // Scoped lending of one connection (the pool's rules apply when the lease ends). Inside a
  // ConnPin of this thread, the pinned connection is lent instead. Throws what Pool::lease()
  // throws.
  Pool::Lease acquire_conn();
  // Runs fn(Connection&) on a lent connection; an escaping exception gets the pool's error
  // rules and is passed on unchanged. For reads; never takes the write lock.
  template <class F>
  decltype(auto) with_conn(F&& fn) {
    Pool::Lease lease = acquire_conn();
    return Pool::run_on(lease, std::forward<F>(fn));
  }

  // Lends one connection to the calling thread for the life of the pin: meanwhile
  // acquire_conn() and with_conn() on this thread lend that same connection. It lets a caller
  // take its connection before another resource it holds while working (the bulk streams take
  // it before their CPU slot), so that nobody waits for a connection while holding that
  // resource. A pin inside a pin of the same thread shares the outer one's connection. Write
  // transactions do not use it (the write lock comes before the connection) and must not run
  // inside it. Used on one thread; throws what Pool::lease() throws.
  class ConnPin {
   public:
    explicit ConnPin(SignalDatabase& db);
    ~ConnPin();
    ConnPin(const ConnPin&) = delete;
    ConnPin& operator=(const ConnPin&) = delete;

   private:
    friend class SignalDatabase;
    const SignalDatabase* db_;
    Pool::Lease lease_;
    ConnPin* outer_;  // the pin that was innermost on this thread before this one
  };

  // Runs fn(Connection&) as one write transaction: write lock, lease, begin(), fn, commit().
  // On any exception: rollback (errors ignored), the pool's error rules, and the exception is
  // passed on. A write_txn inside another on the same thread runs fn on the outer
  // transaction's connection and leaves begin/commit to the outer one.
  template <class F>
  auto write_txn(F&& fn) -> std::invoke_result_t<F&, Connection&>;

  // The re-entrant write lock, for writers that must hold it across more than one transaction.
  std::recursive_mutex& write_lock() { return write_lock_; }

  // Rolls back when a transaction is open; ignores every error.
  static void safe_rollback(Connection& conn) noexcept;

  // Memory relief: empties the analytics caches (the registered clearers run under the cache
  // lock), then either closes every idle connection (drain_pool) or asks each idle connection
  // to release cached memory.
  void clear_caches_and_shrink(bool drain_pool = false) override;
  // Closes the idle connections (at shutdown).
  void close_all_connections();

  int open_pool_connections() const { return pool_->open_connections(); }
  std::size_t idle_pool_connections() const { return pool_->idle_connections(); }
  int max_connections() const { return pool_->max_connections(); }
  // The pool's counters (waits, time-outs, the peak of open connections).
  PoolStats pool_stats() const { return pool_->stats(); }
  // The background WAL checkpointer (SQLite), or null.
  WalCheckpointer* wal_checkpointer() { return checkpointer_.get(); }

  // Opens one connection of the configured backend with its fixed settings (the pool's opener).
  std::unique_ptr<Connection> open_new_connection();

  // ---- database version ------------------------------------------------------------------

  // Starts at 1; incremented after every committed change of data. Lock-free.
  std::int64_t db_version() const { return db_version_.load(); }
  // Increments the version and returns the new value.
  std::int64_t bump_db_version() { return db_version_.fetch_add(1) + 1; }
  std::int64_t last_snapshot_version() const { return last_snapshot_version_.load(); }
  void set_last_snapshot_version(std::int64_t v) { last_snapshot_version_.store(v); }

  OptimizeStats optimize_stats() const;
  void record_optimize(std::int64_t version, std::string at, double ms);

  // ---- ingest telemetry ------------------------------------------------------------------

  // Adds one completed ingest call of `records` records that took `ms` milliseconds.
  void record_ingest(std::int64_t records, double ms);
  IngestTelemetry ingest_telemetry() const;

  // ---- analytics caches ------------------------------------------------------------------

  // Guards the analytics caches and their in-flight maps (a leaf lock).
  std::mutex& cache_mutex() { return cache_mutex_; }
  // Registers a function that empties one cache; it runs with cache_mutex() held.
  void add_cache_clearer(std::function<void()> clearer);

  // ---- per-node sweep state (in memory only) ---------------------------------------------

  std::optional<std::int64_t> node_completed_sweep(const std::string& node_id) const;
  std::map<std::string, std::int64_t> node_completed_sweeps() const;
  void set_node_completed_sweep(const std::string& node_id, std::int64_t sweep);
  std::optional<double> node_freq_progress(const std::string& node_id) const;
  void set_node_freq_progress(const std::string& node_id, double freq_mhz);
  // What is added to a node's own pass and sweep numbers to carry its sweep sequence on after
  // the node restarted its numbering (0 when it never did since this process started).
  std::int64_t node_pass_offset(const std::string& node_id) const;
  void set_node_pass_offset(const std::string& node_id, std::int64_t offset);

  // Every in-memory entry of one node, to take before a write and put back when it fails.
  struct NodeSweepMemory {
    std::optional<std::int64_t> completed;
    std::optional<double> freq_progress;
    std::optional<std::int64_t> pass_offset;
  };
  NodeSweepMemory node_sweep_memory(const std::string& node_id) const;
  // Puts a node's entries back as they were (nullopt removes the entry).
  void restore_node_sweep_memory(const std::string& node_id, const NodeSweepMemory& memory);

 private:
  void init_schema();
  std::unique_ptr<Connection> open_mysql_connection();
  SqliteOpenOptions sqlite_options() const;

  const DbConfig config_;
  const maintenance::SqliteSizing sizing_;
  const double node_timeout_sec_;
  const std::string reports_dir_;
  const int gone_after_sweeps_;
  const double gone_min_sec_;
  const MysqlConnectorFactory mysql_factory_;
  const StorageTuning tuning_;

  // SQLite only; declared before the pool, whose connections call it, so it outlives them. It
  // borrows its connection from the pool, so it is stopped before the pool goes.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::unique_ptr<Pool> pool_;

  std::recursive_mutex write_lock_;
  Connection* write_conn_ = nullptr;  // the open write transaction's connection (write lock)

  std::atomic<std::int64_t> db_version_{1};
  std::atomic<std::int64_t> last_snapshot_version_{0};

  mutable std::mutex telemetry_mutex_;
  IngestTelemetry telemetry_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> recent_ingests_;
  OptimizeStats optimize_;

  std::mutex cache_mutex_;
  std::vector<std::function<void()>> cache_clearers_;

  mutable std::mutex sweep_mutex_;
  std::map<std::string, std::int64_t> node_completed_sweep_;
  std::map<std::string, double> node_freq_progress_;
  std::map<std::string, std::int64_t> node_pass_offset_;
};

template <class F>
auto SignalDatabase::write_txn(F&& fn) -> std::invoke_result_t<F&, Connection&> {
  using Result = std::invoke_result_t<F&, Connection&>;
  std::lock_guard lock(write_lock_);
  if (write_conn_) return fn(*write_conn_);  // nested: join the open transaction

  Pool::Lease lease = pool_->lease();
  Connection& conn = lease.conn();
  struct Scope {
    Connection*& slot;
    ~Scope() { slot = nullptr; }
  } scope{write_conn_};
  write_conn_ = &conn;
  try {
    conn.begin();
    if constexpr (std::is_void_v<Result>) {
      fn(conn);
      conn.commit();
    } else {
      Result result = fn(conn);
      conn.commit();
      return result;
    }
  } catch (const std::exception& e) {
    safe_rollback(conn);
    lease.on_error(&e);
    throw;
  } catch (...) {
    safe_rollback(conn);
    lease.on_error(nullptr);
    throw;
  }
}

}  // namespace quellor::storage
