/*
 * Publishes the embedded files under dist/ by walking the asset table once at registration and
 * adding a route for each.
 */
#include "server/routes_dashboard.hpp"

#include <string>
#include <string_view>

#include "server/handler.hpp"
#include "server/web_assets.hpp"

namespace quellor::server {

using http::Request;
using http::ResponseWriter;

std::string_view asset_content_type(std::string_view name) {
  auto ends_with = [name](std::string_view ext) {
    // The length test comes first because the subtraction would wrap around for a name shorter
    // than the extension.
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".js")) return "application/javascript; charset=utf-8";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void register_dashboard_routes(http::Router& router) {
  for (const auto& [name, content] : web::assets()) {
    // Skips assets outside dist/, such as the login and dashboard pages, which have their own
    // routes.
    if (name.rfind("dist/", 0) != 0) continue;
    const std::string_view type = asset_content_type(name);
    // The handler captures views, not copies, so the embedded assets must outlive the router.
    const std::string_view body = content;
    router.add_public("GET", "/" + name, false,
                      [body, type](const HandlerContext&, const Request&, ResponseWriter& w) {
                        w.send_bytes(body, type);
                      });
  }
}

}  // namespace quellor::server
