// Route group of the history snapshots, and the SNAPSHOT_STORE task behind it.
//
//   GET  /api/history/snapshots   stored snapshot headers, newest first
//   POST /api/history/snapshot    stores a snapshot through task SNAPSHOT_STORE
#pragma once

#include <memory>

#include "maintenance/task_manager.hpp"
#include "server/handler.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server {

inline constexpr const char* SNAPSHOT_STORE_TASK = "SNAPSHOT_STORE";

// Registers the SNAPSHOT_STORE task (which also lets the scheduler take its automatic
// snapshots): stores a snapshot of the `signals` table at the current moment on `db` with the
// parameters `label` (text, default empty), `source` (default "TASK"), `active_window_sec`
// (lenient number, default 300) and `archive_signals` (counts as true, default true). Summary
// "Stored Snapshot #<id> (<hits> hits, <nodes> nodes, <matches> matches)" or the skip reason; a
// stored snapshot publishes an immediate "snapshot" update with the result. Errors of the
// snapshot are passed on (the task is recorded as failed).
void register_history_task(maintenance::ServerTaskManager& mgr,
                           std::shared_ptr<storage::SignalDatabase> db);

// Registers both routes (API gate, not on the ingest-only listener). GET reads `limit` as a
// rounded integer (default and unparsable: 100; clamped to 1..500) and answers
// {"snapshots": [...]}. POST takes a JSON object body (empty = {}) as the task's parameters and
// answers 200 with `task_id` followed by the snapshot result's keys, stored or skipped.
void register_history_routes(http::Router& router);

}  // namespace quellor::server
