// Route group of marking signals as passed, and the task behind it.
#pragma once

#include <memory>

#include "maintenance/task_manager.hpp"
#include "server/handler.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server {

inline constexpr const char* MARK_STALE_PASSED_TASK = "MARK_STALE_PASSED";

// Registers the MARK_STALE_PASSED task: reads `older_than_sec` (lenient number, default 300)
// and `id` (rounded integer; absent, 0 or below means every stale signal), marks on `db`,
// summarizes "Marked N signal(s) as PASSED" and publishes an immediate "mark_passed" update
// with the result {ok, marked_passed}.
void register_mark_passed_task(maintenance::ServerTaskManager& mgr,
                               std::shared_ptr<storage::SignalDatabase> db);

// POST /api/signals/mark_passed (API gate, not on the ingest-only listener): an optional JSON
// object body with `id` and `older_than_sec`, run through the task; answers 200 with
// {task_id, ok, marked_passed}.
void register_mark_passed_routes(http::Router& router);

}  // namespace quellor::server
