#include "server/routes_ingest.hpp"

#include "server/app.hpp"
#include "ingest/ingest.hpp"
#include "server/handler.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

void register_ingest_routes(http::Router& router) {
  router.add("POST", "/api/ingest", Gate::ApiPublicIngest, true,
             [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
               auto [allowed, refusal] = ctx.mem_gov->enforce_budget(ctx.db.get());
               if (!allowed) {
                 w.send_json(refusal, 503, {{"Retry-After", "5"}});
                 return;
               }
               Json body = req.read_json_body();
               ingest::IngestResult result = ingest::ingest(*ctx.db, body, ctx.ingest_hooks);
               Json counts = result.to_json();
               const bool empty_sweep = body.is_object() && body.contains("signals") &&
                                        body["signals"].is_array() && body["signals"].empty();
               if (result.processed > 0 || empty_sweep) {
                 ctx.broker->publish("update", update_payload("ingest", counts), false);
               }
               Json answer = Json{{"ok", true}};
               for (auto it = counts.begin(); it != counts.end(); ++it) {
                 answer[it.key()] = it.value();
               }
               w.send_json(answer);
             });
}

}  // namespace quellor::server
