// Route group of HTTPS: the download of the served certificate.
#pragma once

#include "server/handler.hpp"

namespace quellor::server {

// GET /api/ssl/cert (public; also on the ingest-only listener, which serves the main
// listener's certificate over plain HTTP).
void register_ssl_routes(http::Router& router);

}  // namespace quellor::server
