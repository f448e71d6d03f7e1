/*
 * Serves the changing-signals analysis as JSON and as a CSV download. Both handlers build their
 * request with the same function and ask the same analytics object, so one query string selects
 * the same data in either form.
 */
#include "server/routes_changing.hpp"

#include <string>

#include "analytics/changing_24h.hpp"
#include "server/handler.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {

analytics::ChangingRequest changing_request(const Request& req) {
  analytics::ChangingRequest r;
  r.window_date = req.param("window_date").value_or("");
  r.tz_offset_min = req.int_param("tz_offset_min", 0);
  r.node_id = req.param("node_id").value_or("ALL_SEPARATED");
  r.band = req.param("band").value_or("ALL");
  r.sort_by = req.param("sort_by").value_or("power_swing_db");
  // The flag wins over a number: unlimited=1&limit=50 gives 0, the same value as when no limit is
  // sent.
  r.limit = req.flag_param("unlimited") ? 0 : req.int_param("limit", 0);
  return r;
}

}  // namespace

void register_changing_routes(http::Router& router) {
  router.add("GET", "/api/analytics/changing_24h", Gate::Api, false,
             [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
               // A refusal ends the call before the analysis is requested.
               auto [allowed, refusal] = ctx.mem_gov->enforce_budget(ctx.db.get());
               if (!allowed) {
                 w.send_json(refusal, 503, {{"Retry-After", "5"}});
                 return;
               }
               w.send_json(*ctx.changing24h->get(changing_request(req)));
             });

  // The same computation as a whole-body CSV download (no memory budget check here).
  router.add("GET", "/api/export/changing_24h_csv", Gate::Api, false,
             [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
               // Held for the whole statement below, which takes both the body and the file name
               // from this one document, so the name matches the content.
               std::shared_ptr<const Json> doc = ctx.changing24h->get(changing_request(req));
               w.send_bytes(
                   analytics::format_changing_csv(*doc), "text/csv; charset=utf-8",
                   "attachment; filename=\"" + analytics::changing_csv_file_name(*doc) + "\"");
             });
}

}  // namespace quellor::server
