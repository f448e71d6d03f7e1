// SignalDatabase: construction, connection opening, memory relief, counters.
#include "storage/signal_database.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

#include "common/text.hpp"
#include "storage/mariadb_connection.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite_connection.hpp"

namespace quellor::storage {

// Opens and runs the database, SQLite or MySQL, behind one object. Construction limits the
// settings, builds the checkpointer for SQLite, then the pool with open_new_connection() as its
// opener, and last runs the schema step through a write transaction. The checkpointer comes before
// the pool because each new SQLite connection is attached to it. Later, acquire_conn() looks
// through the calling thread's pins before it asks the pool, while write_txn() leases from the
// pool directly. The counters and the per-node sweep maps live only in memory, each group behind
// its own mutex, and readers get copies.
SignalDatabase::SignalDatabase(DbConfig config, maintenance::SqliteSizing sizing,
                               double node_timeout_sec, std::string reports_dir,
                               int gone_after_sweeps, double gone_min_sec,
                               MysqlConnectorFactory mysql_factory, StorageTuning tuning)
    : config_(std::move(config)),
      sizing_(sizing),
      node_timeout_sec_(std::max(0.0, node_timeout_sec)),
      reports_dir_(trim(reports_dir)),
      gone_after_sweeps_(std::max(1, gone_after_sweeps)),
      gone_min_sec_(std::max(0.0, gone_min_sec)),
      mysql_factory_(std::move(mysql_factory)),
      tuning_(tuning) {
  if (!config_.is_mysql()) {
    // The checkpointer works on a pooled connection, so it counts against the pool's bound and
    // holds no file lock of its own between checkpoints; when none is free it skips a turn.
    checkpointer_ = std::make_unique<WalCheckpointer>(
        [this](const WalCheckpointer::Work& work) {
          // pool_ is looked up when the work runs, not when the lambda is made, so the
          // checkpointer can be built while the pool does not exist yet.
          std::optional<Pool::Lease> lease = pool_->try_lease();
          if (!lease) return false;
          // The cast holds because a checkpointer exists only when the backend is not MySQL, and
          // open_new_connection() then makes nothing but SqliteConnection objects.
          Pool::run_on(*lease,
                       [&](Connection& conn) { work(static_cast<SqliteConnection&>(conn)); });
          return true;
        },
        kSqliteAutocheckpointPages);
  }
  PoolSettings pool_settings;
  pool_settings.max_connections = tuning_.max_connections;
  pool_settings.acquire_wait = tuning_.acquire_wait;
  pool_settings.give_up_after = tuning_.give_up_after;
  pool_ = std::make_unique<Pool>(
      config_.backend, [this] { return open_new_connection(); }, pool_settings);
  init_schema();
}

SignalDatabase::SignalDatabase(DbConfig config, double max_ram_gb, double node_timeout_sec,
                               std::string reports_dir, int gone_after_sweeps, double gone_min_sec,
                               MysqlConnectorFactory mysql_factory, StorageTuning tuning)
    : SignalDatabase(std::move(config),
                     maintenance::sqlite_sizing_for(max_ram_gb, tuning.max_connections),
                     node_timeout_sec, std::move(reports_dir), gone_after_sweeps, gone_min_sec,
                     std::move(mysql_factory), tuning) {}

SignalDatabase::~SignalDatabase() {
  if (checkpointer_) checkpointer_->stop();  // it may be holding a pooled connection
  // Draining reaches only connections that are back in the pool, so one still lent at this point
  // would be missed.
  close_all_connections();
}

namespace {
// The innermost ConnPin of this thread; each pin links to the one before it.
thread_local SignalDatabase::ConnPin* t_innermost_pin = nullptr;
}  // namespace

// The lease is taken before this pin joins the chain, so acquire_conn() sees only the older pins:
// it borrows from one on the same database, or else goes to the pool. If it throws, the chain is
// unchanged.
SignalDatabase::ConnPin::ConnPin(SignalDatabase& db)
    : db_(&db), lease_(db.acquire_conn()), outer_(t_innermost_pin) {
  t_innermost_pin = this;
}

SignalDatabase::ConnPin::~ConnPin() {
  // Pins must end in reverse order, on the thread that made them. The chain is put back before
  // lease_ is released, since members are destroyed after this body.
  assert(t_innermost_pin == this);
  t_innermost_pin = outer_;
}

Pool::Lease SignalDatabase::acquire_conn() {
  // The chain belongs to the thread, not to one database, so each pin's database is compared. With
  // a pin on A and then one on B, a request to A passes over B's pin and borrows from A's.
  for (ConnPin* pin = t_innermost_pin; pin != nullptr; pin = pin->outer_) {
    if (pin->db_ == this) return pin->lease_.borrow();
  }
  return pool_->lease();
}

std::unique_ptr<Connection> SignalDatabase::open_new_connection() {
  if (config_.is_mysql()) return open_mysql_connection();
  // open() throws on failure instead of returning null, so the connection can be dereferenced
  // right after it.
  auto conn = SqliteConnection::open(config_.db_path, sqlite_options());
  if (checkpointer_) checkpointer_->attach(*conn);
  return conn;
}

SqliteOpenOptions SignalDatabase::sqlite_options() const {
  SqliteOpenOptions options;
  options.sizing = sizing_;
  options.busy_timeout_ms = tuning_.sqlite_busy_timeout_ms;
  return options;
}

std::unique_ptr<Connection> SignalDatabase::open_mysql_connection() {
  std::unique_ptr<Connection> conn;
  if (mysql_factory_) {
    conn = mysql_factory_(config_);
    if (!conn) throw std::runtime_error("MySQL connection factory returned no connection");
  } else {
    conn = MariaDbConnection::open(config_);
  }
  configure_mysql_session(*conn);
  return conn;
}

void SignalDatabase::init_schema() {
  write_txn([this](Connection& conn) {
    if (config_.is_mysql()) {
      init_schema_mysql(conn);
    } else {
      init_schema_sqlite(conn);
    }
  });
}

// Called from the exception handlers of write_txn(), where a second exception would replace the
// one being passed on. The transaction check is inside the try block for the same reason.
void SignalDatabase::safe_rollback(Connection& conn) noexcept {
  try {
    if (conn.in_transaction()) conn.rollback();
  } catch (...) {
    // Only decides whether the connection stays in use; the pool checks it again.
  }
}

void SignalDatabase::clear_caches_and_shrink(bool drain_pool) {
  {
    // The lock ends with this block, before the pool is touched. The mutex is not recursive, so a
    // clearer must neither lock cache_mutex() nor call add_cache_clearer().
    std::lock_guard lock(cache_mutex_);
    for (auto& clear : cache_clearers_) clear();
  }
  if (drain_pool) {
    pool_->drain_idle();
  } else {
    pool_->shrink_idle();
  }
}

void SignalDatabase::close_all_connections() {
  if (pool_) pool_->drain_idle();
}

// There is no way to remove a clearer, so whatever it captures must stay valid for as long as
// memory relief can run.
void SignalDatabase::add_cache_clearer(std::function<void()> clearer) {
  std::lock_guard lock(cache_mutex_);
  cache_clearers_.push_back(std::move(clearer));
}

OptimizeStats SignalDatabase::optimize_stats() const {
  std::lock_guard lock(telemetry_mutex_);
  return optimize_;
}

// All four figures change under one lock, so optimize_stats() cannot return a mix of two runs.
void SignalDatabase::record_optimize(std::int64_t version, std::string at, double ms) {
  std::lock_guard lock(telemetry_mutex_);
  optimize_.last_version = version;
  optimize_.last_at = std::move(at);
  optimize_.last_ms = ms;
  ++optimize_.runs;
}

void SignalDatabase::record_ingest(std::int64_t records, double ms) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(telemetry_mutex_);
  telemetry_.total_ingested_records += records;
  telemetry_.total_ingest_batches += 1;
  telemetry_.total_ingest_ms += ms;
  // One entry is added per call, so the trim below drops one at most: the 501st entry pushes out
  // the front one, while the totals still include it.
  recent_ingests_.emplace_back(now, records);
  while (recent_ingests_.size() > kRecentIngestCapacity) recent_ingests_.pop_front();
}

IngestTelemetry SignalDatabase::ingest_telemetry() const {
  std::lock_guard lock(telemetry_mutex_);
  IngestTelemetry copy;
  copy.total_ingested_records = telemetry_.total_ingested_records;
  copy.total_ingest_batches = telemetry_.total_ingest_batches;
  copy.total_ingest_ms = telemetry_.total_ingest_ms;
  // The recent calls are kept in a deque, where dropping the front is cheap, and become a vector
  // only in the snapshot.
  copy.recent.assign(recent_ingests_.begin(), recent_ingests_.end());
  return copy;
}

std::optional<std::int64_t> SignalDatabase::node_completed_sweep(const std::string& node) const {
  std::lock_guard lock(sweep_mutex_);
  auto it = node_completed_sweep_.find(node);
  if (it == node_completed_sweep_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::int64_t> SignalDatabase::node_completed_sweeps() const {
  std::lock_guard lock(sweep_mutex_);
  return node_completed_sweep_;
}

// Overwrites without comparing, so a lower sweep number replaces a higher one.
void SignalDatabase::set_node_completed_sweep(const std::string& node, std::int64_t sweep) {
  std::lock_guard lock(sweep_mutex_);
  node_completed_sweep_[node] = sweep;
}

std::optional<double> SignalDatabase::node_freq_progress(const std::string& node) const {
  std::lock_guard lock(sweep_mutex_);
  auto it = node_freq_progress_.find(node);
  if (it == node_freq_progress_.end()) return std::nullopt;
  return it->second;
}

void SignalDatabase::set_node_freq_progress(const std::string& node, double freq_mhz) {
  std::lock_guard lock(sweep_mutex_);
  node_freq_progress_[node] = freq_mhz;
}

// A missing entry and a stored 0 look the same here; node_sweep_memory() keeps them apart.
std::int64_t SignalDatabase::node_pass_offset(const std::string& node) const {
  std::lock_guard lock(sweep_mutex_);
  auto it = node_pass_offset_.find(node);
  return it == node_pass_offset_.end() ? 0 : it->second;
}

void SignalDatabase::set_node_pass_offset(const std::string& node, std::int64_t offset) {
  std::lock_guard lock(sweep_mutex_);
  node_pass_offset_[node] = offset;
}

namespace {

template <class V>
std::optional<V> entry_of(const std::map<std::string, V>& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

template <class V>
void put_back(std::map<std::string, V>& map, const std::string& key, const std::optional<V>& v) {
  if (v) {
    map[key] = *v;
  } else {
    map.erase(key);
  }
}

}  // namespace

SignalDatabase::NodeSweepMemory SignalDatabase::node_sweep_memory(const std::string& node) const {
  std::lock_guard lock(sweep_mutex_);
  return NodeSweepMemory{entry_of(node_completed_sweep_, node), entry_of(node_freq_progress_, node),
                         entry_of(node_pass_offset_, node)};
}

// Values that another thread stored for this node after the snapshot are overwritten, so the
// caller must keep such writers out between taking and restoring it.
void SignalDatabase::restore_node_sweep_memory(const std::string& node,
                                               const NodeSweepMemory& memory) {
  std::lock_guard lock(sweep_mutex_);
  put_back(node_completed_sweep_, node, memory.completed);
  put_back(node_freq_progress_, node, memory.freq_progress);
  put_back(node_pass_offset_, node, memory.pass_offset);
}

}  // namespace quellor::storage
