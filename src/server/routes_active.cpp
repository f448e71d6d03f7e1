#include "server/routes_active.hpp"

#include "analytics/active_now.hpp"
#include "common/lenient.hpp"
#include "common/text.hpp"
#include "server/handler.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {
std::optional<double> float_param(const Request& req, const char* name) {
  auto v = req.param(name);
  return v ? safe_float(Json(*v)) : std::nullopt;
}
bool flag_param(const Request& req, const char* name) {
  auto v = req.param(name);
  if (!v) return false;
  std::string s = to_lower(*v);
  return s == "1" || s == "true" || s == "yes";
}
}  // namespace

void register_active_routes(http::Router& router) {
  router.add("GET", "/api/signals/active", Gate::Api, false,
             [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
               analytics::ActiveNowRequest r;
               r.band = req.param("band").value_or("ALL");
               r.node_filter = req.param("node_id").value_or("ALL");
               r.active_window_sec =
                   float_param(req, "active_window_sec").value_or(DEFAULT_ACTIVE_WINDOW_SEC);
               r.min_mhz = float_param(req, "min_mhz");
               r.max_mhz = float_param(req, "max_mhz");
               r.search = req.param("search").value_or("");
               r.sort_by = req.param("sort_by").value_or("last_seen");
               r.sort_dir = req.param("sort_dir").value_or("desc");
               r.sweep_mode = req.param("sweep_mode").value_or("latest_sweep");
               r.include_offline = flag_param(req, "include_offline");
               analytics::stream_active_signals(
                   *ctx.db, r,
                   [&](const Json& meta) {
                     std::string head = dump_json(meta);
                     head.pop_back();  // the closing brace; the rows array follows
                     head.append(",\"signals\":[");
                     w.start_chunked(200, {{"Content-Type", "application/json; charset=utf-8"},
                                           {"Cache-Control", "no-cache"},
                                           {"Access-Control-Allow-Origin", "*"}});
                     w.write_chunk(head);
                   },
                   [&](const std::string& rows) { w.write_chunk(rows); });
               w.write_chunk("]}");
               w.finish_chunked();
             });
}

}  // namespace quellor::server
