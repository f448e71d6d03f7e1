// Route group of the database maintenance, and the tasks behind it.
//
//   POST /api/db/optimize   runs DB_OPTIMIZE
//   POST /api/seed_demo     runs SEED_DEMO
//   POST /api/clear         runs ARCHIVE_AND_CLEAN, only with the clean password
#pragma once

#include <memory>

#include "maintenance/memory_governor.hpp"
#include "maintenance/task_manager.hpp"
#include "server/handler.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server {

inline constexpr const char* CLEAN_REFUSED_MESSAGE = "Rejected unauthorized DB clean attempt";
inline constexpr const char* CLEAN_REFUSED_ERROR =
    "Unauthorized: invalid or missing DB clean password.";

// Registers DB_OPTIMIZE, AUTO_OPTIMIZE (with the event retention in days, 0: the built-in
// change-log rule), SEED_DEMO and ARCHIVE_AND_CLEAN.
void register_maintenance_tasks(maintenance::ServerTaskManager& mgr,
                                std::shared_ptr<storage::SignalDatabase> db,
                                std::shared_ptr<maintenance::MemoryGovernor> governor,
                                int retain_days = 0);

// Registers the three routes (API gate, not on the ingest-only listener). Each answers with
// the task's `task_id` followed by the result's keys (the seeding with `ok` true first).
// POST /api/clear takes a JSON object; the candidate password is its non-empty `password`, else
// the X-Clean-Password header. Without a configured clean password (ctx.clean_guard) or with a
// candidate that is absent, empty, not a text or wrong, nothing is deleted: the refusal is
// recorded in the error ring (401) and as an ERROR task record, and the answer is 401. The
// password never reaches the task's parameters or the log.
void register_maintenance_routes(http::Router& router);

}  // namespace quellor::server
