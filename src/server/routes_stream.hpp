// The live event stream route.
#pragma once

#include "server/handler.hpp"

namespace quellor::server {

// GET /api/stream: ": connected", then every broker text, ": keepalive" after each idle period;
// ends only when a write fails.
void register_stream_routes(http::Router& router);

}  // namespace quellor::server
