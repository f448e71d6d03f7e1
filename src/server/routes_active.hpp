// The active-now stream route.
#pragma once

#include "server/http/router.hpp"

namespace quellor::server {

// GET /api/signals/active: metadata gathered before the 200, then rows in 2000-row chunks.
void register_active_routes(http::Router& router);

}  // namespace quellor::server
