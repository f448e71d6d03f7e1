// The ingest route.
#pragma once

#include "server/http/router.hpp"

namespace quellor::server {

// POST /api/ingest: budget check (503 + Retry-After: 5 without reading the body), ingest, a
// coalesced `update` event, 200 with the counts.
void register_ingest_routes(http::Router& router);

}  // namespace quellor::server
