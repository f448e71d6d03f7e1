#include "server/routes_ingest.hpp"

#include "ingest/ingest.hpp"
#include "server/app.hpp"
#include "server/bulk_slots.hpp"
#include "server/handler.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {

// The committed batch's presence events go to the alert webhooks, and a node heard from may
// be one reported OFFLINE. Queues only: delivery runs on the dispatcher's threads.
void publish_presence_alerts(const HandlerContext& ctx, const ingest::IngestResult& result) {
  if (ctx.node_watch) ctx.node_watch->poke();
  if (!ctx.alerts) return;
  for (const auto& e : result.presence_events) {
    ctx.alerts->publish(alerts::Alert{e.type, e.node_id, e.event_epoch, e.freq_mhz, e.band,
                                      e.match_tag, std::nullopt});
  }
}

}  // namespace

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
               publish_presence_alerts(ctx, result);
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
