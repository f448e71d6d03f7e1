// The clean: empties the live tables (and, on request, the history tables) after storing a
// pre-clean snapshot, optionally compacting the database; and the ARCHIVE_AND_CLEAN task.
#pragma once

#include <memory>

#include "common/json.hpp"
#include "maintenance/task_manager.hpp"

namespace quellor::storage {
class SignalDatabase;
}

namespace quellor::maintenance {

// The history tables a purge empties, in the order they are emptied.
inline constexpr const char* HISTORY_TABLES[] = {"signal_change_events",   "signal_history_archive",
                                                 "node_match_hit_history", "node_history_snapshots",
                                                 "match_hit_history",      "history_snapshots"};

// Empties `signals` and `nodes` (with `purge_history` also HISTORY_TABLES) and returns
// {ok, cleared, purged_history, archived_snapshot, vacuumed}.
//
// 1. With `archive_before_clean` and without `purge_history`: stores a snapshot with archive,
//    label "Pre-Clean Archive <UTC now>", source "PRE_CLEAN"; `archived_snapshot` is its result
//    when one was stored (an empty table stores none), else null.
// 2. Under the write lock: caches cleared, idle connections closed; the deletes in one write
//    transaction, on SQLite also the id counters of the emptied tables. The per-node sweep
//    memory is forgotten, so a node's sweep numbering starts again from its (new) stored row.
// 3. With `vacuum`: SQLite wal_checkpoint(TRUNCATE), VACUUM, shrink_memory on one connection;
//    MySQL OPTIMIZE TABLE of every table of storage::ALL_DB_TABLES.
// 4. The database version is incremented, still under the write lock.
// `signal_presence_events` and `gone_reports_24h` are never emptied. Errors are passed on (the
// delete transaction is rolled back). Thread-safe; not inside a write transaction.
Json clear_all(storage::SignalDatabase& db, bool archive_before_clean = true,
               bool purge_history = false, bool vacuum = true);

// Registers ARCHIVE_AND_CLEAN: parameters `archive_before_clean` (true), `purge_history`
// (false), `vacuum` (true), each true when it counts as true; an immediate "clear" event.
void register_clean_task(ServerTaskManager& mgr, std::shared_ptr<storage::SignalDatabase> db);

inline constexpr const char* CLEAN_TASK = "ARCHIVE_AND_CLEAN";

}  // namespace quellor::maintenance
