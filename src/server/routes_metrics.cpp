/*
 * Renders the server's counters and gauges as one text document for each scrape. Request, record,
 * event and duration figures come from a snapshot of the shared metrics object, while node health
 * and the database version are read from the database. The signal counts are asked for by database
 * version, with a table scan handed over as a callback. All values are gathered first and then
 * written family by family.
 */
#include "server/routes_metrics.hpp"

#include <string>

#include "analytics/signal_filters.hpp"
#include "ingest/node_health.hpp"
#include "server/handler.hpp"
#include "server/metrics/exposition.hpp"
#include "storage/row_readers.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;
using metrics::ExpositionWriter;

namespace {

// Receiving and passed signals, as the signal listing's state filter decides them, in one scan
// of the table.
metrics::SignalCounts count_signals(storage::SignalDatabase& db) {
  // Reuses the listing's own filter builder with only the state set, so the metric and the listing
  // agree on what receiving means.
  analytics::SignalFilter f;
  f.state_filter = "RECEIVING";
  const analytics::SignalFilterSql receiving = analytics::build_signal_filter_sql(f, db.is_mysql());
  // CASE WHEN needs a condition, so an empty filter becomes one that is true for every row.
  const std::string condition = receiving.where.empty() ? "1=1" : receiving.where;
  return db.with_conn([&](storage::Connection& conn) {
    // SUM over an empty table gives NULL, which COALESCE turns into 0. The filter's placeholders
    // stand inside the SELECT list and are the only ones in the statement, so its parameters bind
    // in their own order.
    auto rows = conn.execute("SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN " + condition +
                                 " THEN 1 ELSE 0 END), 0) AS receiving FROM signals",
                             receiving.params)
                    .rows;
    metrics::SignalCounts c;
    if (rows.empty()) return c;
    c.receiving = row_int(rows[0], "receiving", 0);
    // Passed is the remainder: 10 rows with 7 receiving give 3, so the two states always add up to
    // the total.
    c.passed = row_int(rows[0], "total", 0) - c.receiving;
    return c;
  });
}

std::string render(const HandlerContext& ctx) {
  const metrics::Snapshot snap = ctx.metrics->snapshot();
  // Read once, before the counts, and used again for quellor_db_version, so the exported version
  // is the one the counts were requested for.
  const std::int64_t version = ctx.db->db_version();
  const metrics::SignalCounts signals =
      ctx.metrics->signal_counts(version, [&] { return count_signals(*ctx.db); });
  std::int64_t online = 0, offline = 0;
  // Every node in the map adds to exactly one of the two totals.
  for (const auto& [id, health] : ingest::get_node_health_map(*ctx.db)) {
    (health.online ? online : offline) += 1;
  }

  // The exposition format wants a family's samples together under its declaration, so each family
  // call must stay directly ahead of its samples.
  ExpositionWriter out;
  out.family("quellor_ingest_requests_total", "Answered ingest requests by HTTP status.",
             "counter");
  // A status has a sample only once the snapshot contains it.
  for (const auto& [status, n] : snap.ingest_requests) {
    const std::string code = std::to_string(status);
    out.sample("quellor_ingest_requests_total", {{"status", code}}, n);
  }
  out.family("quellor_ingest_records_total", "Detection records written by ingest requests.",
             "counter");
  out.sample("quellor_ingest_records_total", {}, snap.ingest_records);
  out.family("quellor_signals",
             "Stored signals by reception state, as of the current database version.", "gauge");
  // Both states are written even at 0, so neither series disappears between scrapes.
  out.sample("quellor_signals", {{"state", "receiving"}}, signals.receiving);
  out.sample("quellor_signals", {{"state", "passed"}}, signals.passed);
  out.family("quellor_nodes", "Receiver nodes by health.", "gauge");
  out.sample("quellor_nodes", {{"state", "online"}}, online);
  out.sample("quellor_nodes", {{"state", "offline"}}, offline);
  out.family("quellor_presence_events_total", "Presence events written, by type.", "counter");
  out.sample("quellor_presence_events_total", {{"type", "disappeared"}}, snap.disappeared);
  out.sample("quellor_presence_events_total", {{"type", "returned"}}, snap.returned);
  out.family("quellor_http_request_duration_seconds",
             "Time to answer a request, by route (unmatched paths share one label).", "histogram");
  // One histogram per route label; the shared label for unmatched paths keeps arbitrary URLs from
  // creating new series.
  for (const auto& [route, h] : snap.durations) {
    out.histogram("quellor_http_request_duration_seconds", {{"route", route}}, h);
  }
  out.family("quellor_db_version", "The database version, raised by every committed change.",
             "gauge");
  out.sample("quellor_db_version", {}, version);
  out.family("quellor_process_resident_memory_bytes", "Resident memory of the server process.",
             "gauge");
  out.sample("quellor_process_resident_memory_bytes", {}, metrics::process_resident_bytes());
  out.family("quellor_alerts_dropped_total",
             "Alerts dropped unsent from a full webhook queue (the oldest waiting one each time).",
             "counter");
  out.sample("quellor_alerts_dropped_total", {}, snap.alerts_dropped);
  return out.text();
}

}  // namespace

void register_metrics_routes(http::Router& router) {
  router.add("GET", "/metrics", Gate::Api, false,
             [](const HandlerContext& ctx, const Request&, ResponseWriter& w) {
               // The text is complete before send_raw is entered, so an error while rendering
               // comes before any of the response is sent. no-store keeps caches from answering a
               // scrape with old values.
               w.send_raw(200,
                          {{"Content-Type", std::string(metrics::kExpositionContentType)},
                           {"Cache-Control", "no-store"}},
                          render(ctx));
             });
}

}  // namespace quellor::server
