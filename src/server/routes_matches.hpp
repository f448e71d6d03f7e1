// The match comparison route.
#pragma once

#include "server/http/router.hpp"

namespace quellor::server {

// GET /api/history/matches: live match tags and nodes against a past baseline.
void register_match_routes(http::Router& router);

}  // namespace quellor::server
