// Route group of the dashboard's static files: the vendored map library under /dist/.
#pragma once

#include <string_view>

#include "server/http/router.hpp"

namespace quellor::server {

// GET /dist/<file> for every embedded file under "dist/" (style sheet, script, images), public:
// library code that carries no data. Registered by exact path, one route per file.
void register_dashboard_routes(http::Router& router);

// Content type of an embedded file, by its extension.
std::string_view asset_content_type(std::string_view name);

}  // namespace quellor::server
