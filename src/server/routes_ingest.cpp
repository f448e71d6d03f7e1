#include "server/routes_ingest.hpp"

#include "ingest/ingest.hpp"
#include "server/app.hpp"
#include "server/bulk_slots.hpp"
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
               std::string raw = req.body->take();  // network wait: outside any CPU slot
               ingest::PreparedBatch prepared;
               {
                 // Decoding, parsing and normalizing take a CPU slot; the transaction does not
                 // (only one writer runs at a time anyway).
                 OptionalBulkHold hold(ctx.bulk_slots.get(), BulkSlots::Lane::kFirst);
                 prepared = ingest::prepare_text(
                     http::decode_json_text(std::move(raw), req.header("Content-Encoding")));
               }
               ingest::IngestResult result =
                   ingest::write_prepared(*ctx.db, std::move(prepared), ctx.ingest_hooks);
               if (ctx.metrics) {
                 ctx.metrics->add_ingest_records(result.processed);
                 ctx.metrics->add_presence_events(result.disappeared_events,
                                                  result.returned_events);
               }
               Json counts = result.to_json();
               if (result.processed > 0 || result.empty_signal_list) {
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
