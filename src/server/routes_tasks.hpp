// Route group of the task manager and the memory governor.
#pragma once

#include "server/handler.hpp"

namespace quellor::server {

// GET /api/tasks, POST /api/tasks/run, POST /api/db/auto_optimize, POST /api/ram/optimize.
void register_task_routes(http::Router& router);

}  // namespace quellor::server
