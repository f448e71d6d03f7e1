// Signal listing, the two streamed exports and the manual reorder.
//
//   GET  /api/signals            listing document (bounded, one JSON answer)
//   GET  /api/export/csv         streamed CSV file
//   GET  /api/export/geojson     streamed GeoJSON feature collection
//   POST /api/signals/reorder    manual order; publishes an immediate `update`
#include "server/routes_signals.hpp"

#include <string>

#include "analytics/exports.hpp"
#include "analytics/reorder.hpp"
#include "analytics/signal_listing.hpp"
#include "common/lenient.hpp"
#include "common/text.hpp"
#include "server/app.hpp"
#include "server/handler.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {

// The filter parameters shared by the listing and both exports.
analytics::SignalFilter filter_from(const Request& req) {
  analytics::SignalFilter f;
  f.band = req.param("band").value_or("ALL");
  f.state_filter = req.param("state").value_or("ALL");
  f.node_filter = req.param("node_id").value_or("ALL");
  f.active_window_sec = req.float_param("active_window_sec").value_or(DEFAULT_ACTIVE_WINDOW_SEC);
  f.min_mhz = req.float_param("min_mhz");
  f.max_mhz = req.float_param("max_mhz");
  f.search = req.param("search").value_or("");
  f.sort_by = req.param("sort_by").value_or("freq_mhz");
  f.sort_dir = req.param("sort_dir").value_or("asc");
  f.secondary_sort = req.param("secondary_sort").value_or("power_db");
  f.secondary_dir = "desc";
  return f;
}

http::HeaderList download_headers(std::string_view content_type, std::string_view file_name) {
  return {{"Content-Type", std::string(content_type)},
          {"Access-Control-Allow-Origin", "*"},
          {"Content-Disposition", "attachment; filename=\"" + std::string(file_name) + "\""}};
}

void list_signals(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  analytics::ListingQuery q;
  q.filter = filter_from(req);
  q.filter.secondary_dir = req.param("secondary_dir").value_or("desc");
  q.limit = req.flag_param("unlimited") ? 0 : req.int_param("limit", 5000);
  q.include_grouped = req.flag_param("group_by_node");
  w.send_json(analytics::query_signals(*ctx.db, q));
}

// The 200 head goes out before any query; a database error after it makes the request layer
// cut the connection without the terminating chunk, so the client sees an incomplete transfer.
// Both exports read and serialize on a bulk CPU slot (see BulkSlots), given back while each
// piece is written to the client. The export's connection is taken before the slot, so that
// a thread holding a slot never waits for a connection.
void export_csv(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  analytics::SignalFilter f = filter_from(req);
  const std::string state = to_lower(trim(f.state_filter));
  f.sweep_only =
      state == "receiving" && to_lower(req.param("sweep_mode").value_or("")) == "latest_sweep";
  const std::int64_t limit = req.int_param("limit", 0);
  w.start_chunked(200, download_headers("text/csv; charset=utf-8",
                                        analytics::csv_export_file_name(f.state_filter)));
  {
    storage::SignalDatabase::ConnPin pin(*ctx.db);
    OptionalBulkHold hold(ctx.bulk_slots.get());
    analytics::write_csv_export(*ctx.db, f, limit, [&](std::string_view piece) {
      hold.release_during([&] { w.write_chunk(piece); });
    });
  }
  w.finish_chunked();
}

void export_geojson(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  analytics::SignalFilter f = filter_from(req);
  f.secondary_sort = "power_db";
  const std::int64_t limit = req.int_param("limit", 0);
  w.start_chunked(200, download_headers("application/geo+json; charset=utf-8",
                                        analytics::GEOJSON_EXPORT_FILE_NAME));
  {
    storage::SignalDatabase::ConnPin pin(*ctx.db);
    OptionalBulkHold hold(ctx.bulk_slots.get());
    analytics::write_geojson_export(*ctx.db, f, limit, [&](std::string_view piece) {
      hold.release_during([&] { w.write_chunk(piece); });
    });
  }
  w.finish_chunked();
}

void reorder(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  const Json body = req.read_json_object();
  const Json result = analytics::reorder_signals(*ctx.db, body);
  ctx.broker->publish("update", update_payload("reorder", result), true);
  w.send_json(result);
}

}  // namespace

void register_signal_routes(http::Router& router) {
  router.add("GET", "/api/signals", Gate::Api, false, list_signals);
  router.add("GET", "/api/export/csv", Gate::Api, false, export_csv);
  router.add("GET", "/api/export/geojson", Gate::Api, false, export_geojson);
  router.add("POST", "/api/signals/reorder", Gate::Api, false, reorder);
}

}  // namespace quellor::server
