// Route group of the most-changing view: GET /api/analytics/changing_24h and its CSV download
// GET /api/export/changing_24h_csv.
#pragma once

#include "server/http/router.hpp"

namespace quellor::server {

void register_changing_routes(http::Router& router);

}  // namespace quellor::server
