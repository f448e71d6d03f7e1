// Signal listing, exports and manual ordering routes.
#pragma once

#include "server/http/router.hpp"

namespace quellor::server {

// GET /api/signals, GET /api/export/csv, GET /api/export/geojson, POST /api/signals/reorder.
void register_signal_routes(http::Router& router);

}  // namespace quellor::server
