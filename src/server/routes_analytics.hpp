// Route group of the whole-table analytics and the health endpoint: GET /api/analytics/compare
// and GET /api/health.
#pragma once

#include "common/json.hpp"
#include "server/http/router.hpp"

namespace quellor::server {

void register_analytics_routes(http::Router& router);

// The eight-key health object for callers that may only ingest (login on, public ingest
// allowed, no credentials): status, server, version, timestamp, server_epoch, https_enabled,
// login_enabled, allow_public_ingest. Touches no database.
Json minimal_health_json(bool https_enabled, bool login_enabled, double now_ep);

}  // namespace quellor::server
