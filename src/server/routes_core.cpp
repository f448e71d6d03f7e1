/*
 * Serves the dashboard page under its two paths and lists the recently recorded errors as JSON.
 * The page handler is one lambda registered twice, so both paths give the same bytes.
 */
#include "server/routes_core.hpp"

#include "server/handler.hpp"
#include "server/web_assets.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

void register_core_routes(http::Router& router) {
  auto page = [](const HandlerContext&, const Request&, ResponseWriter& w) {
    w.send_bytes(web::assets().at("dashboard.html"), "text/html; charset=utf-8");
  };
  router.add("GET", "/", Gate::Session, false, page);
  router.add("GET", "/index.html", Gate::Session, false, page);

  router.add("GET", "/api/debug/errors", Gate::Api, false,
             [](const HandlerContext& ctx, const Request&, ResponseWriter& w) {
               // Created as an array explicitly, so that with no errors the client gets an empty
               // list rather than null.
               Json list = Json::array();
               for (const auto& e : ctx.err_tracker->recent()) {
                 list.push_back(ErrorTracker::to_json(e));
               }
               w.send_json(Json{{"errors", std::move(list)}});
             });
}

}  // namespace quellor::server
