// Database optimization: prunes change events (and, with a retention in days, presence events)
// older than the retention and compacts (SQLite) or analyses (MySQL) the database, by hand
// (DB_OPTIMIZE) or on the scheduler (AUTO_OPTIMIZE).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/constants.hpp"
#include "common/json.hpp"
#include "maintenance/memory_governor.hpp"
#include "maintenance/task_manager.hpp"

namespace quellor::storage {
class SignalDatabase;
}

namespace quellor::maintenance {

// Change events older than this are pruned by every optimization.
inline constexpr double CHANGE_LOG_RETENTION_SEC = CHANGE_LOG_RETENTION_DAYS * 86400.0;

// Bounded pruning: rows per chunk and chunks per run. MySQL follows the fixed figures of the
// manual and automatic modes; the automatic SQLite run prunes every old row, one chunk per
// short write transaction.
struct PruneLimits {
  std::int64_t chunk_rows = 0;
  int max_chunks = 0;  // 0: until nothing old is left
};
inline constexpr PruneLimits MYSQL_AUTO_PRUNE{2000, 5};
inline constexpr PruneLimits MYSQL_MANUAL_PRUNE{5000, 20};
inline constexpr PruneLimits SQLITE_AUTO_PRUNE{5000, 0};
// Pause between two chunks, so that queued writers get the write lock in between.
inline constexpr std::chrono::milliseconds PRUNE_CHUNK_PAUSE{30};
// Pause before the single retry of a MySQL analysis after a lost connection.
inline constexpr std::chrono::milliseconds ANALYZE_RETRY_PAUSE{100};
// The automatic SQLite run compacts the file only when free pages exceed this share of it.
inline constexpr double SQLITE_AUTO_VACUUM_FREE_SHARE = 0.25;
// Rows the automatic SQLite run lets `PRAGMA optimize` sample per index.
inline constexpr int SQLITE_AUTO_ANALYSIS_LIMIT = 400;

// Retention: with `retain_days` <= 0 change events older than CHANGE_LOG_RETENTION_SEC are
// pruned and presence events are kept; with `retain_days` > 0 change events (by recorded_epoch)
// and presence events (by event_epoch) older than that many days are pruned, and the presence
// pruning is named in the operations as "PRUNED <n> old presence_events" when it deleted rows
// (first on SQLite, where it runs in SQLITE_AUTO_PRUNE chunks before the rest; after the change
// events on MySQL, with the same chunk limits as they have).
//
// Runs one optimization and returns {ok, backend, operations, elapsed_ms, optimized_at,
// optimize_runs, perf}; on success records it in the database's optimization counters (last
// version = the current database version). Does not change the database version.
//
// SQLite, manual: holds the write lock throughout; closes idle connections, deletes every old
// change event, then PRAGMA optimize, wal_checkpoint(TRUNCATE), VACUUM, PRAGMA shrink_memory.
// SQLite, automatic: never holds the write lock for long: old change events go in chunks of
// SQLITE_AUTO_PRUNE rows, each its own write transaction with a pause after it; then, in one
// short hold, PRAGMA optimize with a sampling limit, a PASSIVE checkpoint, VACUUM (after a
// TRUNCATE checkpoint) only when free pages exceed SQLITE_AUTO_VACUUM_FREE_SHARE of the file,
// and PRAGMA shrink_memory.
// MySQL: caches cleared, idle connections shrunk; old change events pruned in bounded chunks
// (MYSQL_AUTO_PRUNE / MYSQL_MANUAL_PRUNE, each chunk one short write transaction, stopping
// quietly at the first error); automatic mode runs no analysis, manual mode analyses every
// table of storage::ALL_DB_TABLES with one retry after a lost connection.
//
// Errors (other than a failed MySQL prune chunk) are passed on and leave the counters as they
// were. Thread-safe; precondition: not inside a write transaction of the calling thread.
Json optimize_db(storage::SignalDatabase& db, MemoryGovernor& governor, bool automatic,
                 int retain_days = 0);

// Registers DB_OPTIMIZE and AUTO_OPTIMIZE: summary "Optimized <BACKEND> in <ms> ms" /
// "Auto-optimized <BACKEND> in <ms> ms", a coalesced "optimize" event with `auto`.
void register_optimize_tasks(ServerTaskManager& mgr, std::shared_ptr<storage::SignalDatabase> db,
                             std::shared_ptr<MemoryGovernor> governor, int retain_days = 0);

}  // namespace quellor::maintenance
