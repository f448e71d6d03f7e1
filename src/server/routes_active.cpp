/*
 * Streams the active signals as one JSON object sent in chunks. The handler turns the query into a
 * request and hands stream_active_signals two callbacks: one starts the response with the
 * metadata, the other forwards row text. The response starts only in the metadata callback, so a
 * failure before it has sent no status yet.
 */
#include "server/routes_active.hpp"

#include "analytics/active_now.hpp"
#include "server/handler.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

void register_active_routes(http::Router& router) {
  router.add(
      "GET", "/api/signals/active", Gate::Api, false,
      [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
        analytics::ActiveNowRequest r;
        r.band = req.param("band").value_or("ALL");
        r.node_filter = req.param("node_id").value_or("ALL");
        r.active_window_sec =
            req.float_param("active_window_sec").value_or(DEFAULT_ACTIVE_WINDOW_SEC);
        // The two frequency limits get no default, so an absent one is passed on as absent.
        r.min_mhz = req.float_param("min_mhz");
        r.max_mhz = req.float_param("max_mhz");
        r.search = req.param("search").value_or("");
        r.sort_by = req.param("sort_by").value_or("last_seen");
        r.sort_dir = req.param("sort_dir").value_or("desc");
        r.sweep_mode = req.param("sweep_mode").value_or("latest_sweep");
        r.include_offline = req.flag_param("include_offline");
        {
          // The stream's connection first, then a CPU slot for the reading and serializing,
          // given back during each write: a thread that holds a slot never waits for a
          // connection (see BulkSlots).
          storage::SignalDatabase::ConnPin pin(*ctx.db);
          // Declared after the pin and therefore destroyed first: the slot is given back before
          // the connection.
          OptionalBulkHold hold(ctx.bulk_slots.get());
          analytics::stream_active_signals(
              *ctx.db, r,
              [&](const Json& meta) {
                std::string head = dump_json(meta);
                // Metadata {"n":3} goes out as {"n":3,"signals":[ and so must have at least one
                // member, or the comma would make the JSON invalid.
                head.pop_back();  // the closing brace; the rows array follows
                head.append(",\"signals\":[");
                hold.release_during([&] {
                  w.start_chunked(200, {{"Content-Type", "application/json; charset=utf-8"},
                                        {"Cache-Control", "no-cache"},
                                        {"Access-Control-Allow-Origin", "*"}});
                  w.write_chunk(head);
                });
              },
              [&](const std::string& rows) { hold.release_during([&] { w.write_chunk(rows); }); });
        }
        // Closes the rows array and the object opened in the first chunk. The slot and the
        // connection are already released here, so a slow client holds neither during the last
        // writes.
        w.write_chunk("]}");
        w.finish_chunked();
      });
}

}  // namespace quellor::server
