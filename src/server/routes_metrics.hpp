// The metrics route.
#pragma once

#include "server/http/router.hpp"

namespace quellor::server {

// GET /metrics: the server's counters and gauges in the Prometheus text exposition format,
// behind the API gate.
void register_metrics_routes(http::Router& router);

}  // namespace quellor::server
