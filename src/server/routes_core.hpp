// Route groups of the request core: pages and the error ring.
#pragma once

#include <memory>

#include "server/error_tracker.hpp"
#include "server/http/router.hpp"

namespace quellor::server {

// GET / and /index.html (dashboard page), GET /api/debug/errors.
void register_core_routes(http::Router& router);

}  // namespace quellor::server
