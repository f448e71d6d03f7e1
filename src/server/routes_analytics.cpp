/*
 * Answers the comparison and health requests, both built on the shared comparison analytics. The
 * comparison route checks the memory budget and then returns the document for the caller's
 * parameters. The health route chooses between a minimal object made from its arguments and a full
 * one that combines the comparison document with live figures from the context's services.
 */
#include "server/routes_analytics.hpp"

#include <string>

#include "analytics/active_now.hpp"
#include "analytics/comparison.hpp"
#include "analytics/signal_samples.hpp"
#include "common/clock.hpp"
#include "common/constants.hpp"
#include "common/lenient.hpp"
#include "common/rounding.hpp"
#include "server/constants.hpp"
#include "server/handler.hpp"
#include "storage/perf_stats.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {

// A window given as a query parameter: lenient, finite, else the default.
double window_param(const Request& req) {
  return req.float_param("active_window_sec").value_or(DEFAULT_ACTIVE_WINDOW_SEC);
}

// Reads the comparison options from the query, with a default for each one that is absent.
analytics::CompareParams compare_params(const Request& req) {
  analytics::CompareParams p;
  p.active_window_sec = window_param(req);
  p.compare_mode = req.param("compare_mode").value_or("previous");
  const std::int64_t id = req.int_param("snapshot_id", 0);
  // Zero stands for no snapshot chosen: an absent snapshot_id and snapshot_id=0 both leave the
  // field at its default.
  if (id != 0) p.snapshot_id = id;
  p.sample_sort = req.param("sample_sort").value_or(std::string(analytics::SAMPLE_MOST_CHANGED));
  return p;
}

// The full status object: whole-table figures from the (shared, cached) comparison analytics,
// then the clock, the active-now count and the server's own statistics.
Json full_health_json(const HandlerContext& ctx, double window) {
  // Only the window is set, so health calls with the same window ask for the same comparison
  // whatever else their query holds.
  analytics::CompareParams p;
  p.active_window_sec = window;
  // The shared pointer must stay in scope to the end, because the two references below point into
  // its document. That document is const and shared, so values are copied out of it and it is
  // never changed here.
  std::shared_ptr<const Json> cmp = ctx.compare->get(p);
  const Json& all = (*cmp)["bands"]["all"];
  const Json& reception = (*cmp)["reception"];
  // Read after the comparison is fetched, so time spent computing that does not make the reported
  // clock late. Both time fields below use this one reading and name the same instant.
  const double now = now_epoch();

  Json out;
  out["status"] = "ok";
  out["server"] = std::string(SERVER_VERSION);
  out["timestamp"] = epoch_to_iso(now);
  out["server_epoch"] = round_to(now, 4);
  out["node_timeout_sec"] = ctx.db->node_timeout_sec();
  out["online_nodes"] = (*cmp)["online_nodes_count"];
  out["offline_nodes"] = (*cmp)["offline_nodes_count"];
  out["node_health"] = (*cmp)["node_health"];
  out["https_enabled"] = ctx.https_enabled;
  // The key is present with HTTPS off too, with an empty text as its value.
  out["ssl_cert_sha256"] = ctx.https_enabled ? ctx.ssl_cert_sha256 : std::string();
  out["login_enabled"] = ctx.login_enabled();
  out["db_backend"] = ctx.db->backend();
  out["total_signals"] = all["count"];
  out["receiving_now"] = reception["receiving"]["count"];
  // Asked for separately from the comparison document, so it can reflect a later database state
  // than the counts around it.
  out["active_sweep_now"] = analytics::count_active_sweep_signals(*ctx.db, window);
  out["passed_already"] = reception["passed"]["count"];
  out["band_1_1000"] = (*cmp)["bands"]["1_1000"]["count"];
  out["band_1000_2000"] = (*cmp)["bands"]["1000_2000"]["count"];
  out["band_2000_6000"] = (*cmp)["bands"]["2000_6000"]["count"];
  out["history_snapshots"] = (*cmp)["history_snapshots_count"];
  out["nodes"] = (*cmp)["nodes_count"];
  out["clean_password_required"] = true;
  out["auto_optimize"] = ctx.task_mgr->get_auto_optimize_status();
  out["ram"] = ctx.mem_gov->get_stats();
  out["system"] = ctx.sys_mon->sample().to_json();
  out["perf"] = storage::get_perf_stats(*ctx.db, *ctx.mem_gov);
  return out;
}

}  // namespace

// The caller passes in the clock reading and both flags, so this needs no context.
Json minimal_health_json(bool https_enabled, bool login_enabled, double now_ep) {
  Json out;
  out["status"] = "ok";
  out["server"] = std::string(SERVER_VERSION);
  out["version"] = std::string(SERVER_VERSION);
  out["timestamp"] = epoch_to_iso(now_ep);
  out["server_epoch"] = round_to(now_ep, 4);
  out["https_enabled"] = https_enabled;
  out["login_enabled"] = login_enabled;
  out["allow_public_ingest"] = true;
  return out;
}

void register_analytics_routes(http::Router& router) {
  router.add("GET", "/api/analytics/compare", Gate::Api, false,
             [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
               // Checked before the analytics are touched, so a refused call starts no comparison;
               // the client gets the refusal as JSON and is told to retry after five seconds.
               auto [allowed, refusal] = ctx.mem_gov->enforce_budget(ctx.db.get());
               if (!allowed) {
                 w.send_json(refusal, 503, {{"Retry-After", "5"}});
                 return;
               }
               w.send_json(*ctx.compare->get(compare_params(req)));
             });

  // Nodes call this first (connection test, server clock); it is open to them when public
  // ingest is allowed, and then answers unauthenticated callers with the minimal object.
  router.add("GET", "/api/health", Gate::ApiPublicIngest, true,
             [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
               // All three conditions must hold. With the login off everyone gets the full object,
               // and with it on an authenticated caller still does; the credentials are looked at
               // only when the first two conditions are true.
               const bool minimal = ctx.login_enabled() && ctx.web_auth->allow_public_ingest() &&
                                    !ctx.web_auth->is_authenticated(req, true);
               if (minimal) {
                 // The login flag can be a plain true because this branch is reached only with the
                 // login on.
                 w.send_json(minimal_health_json(ctx.https_enabled, true, now_epoch()));
                 return;
               }
               w.send_json(full_health_json(ctx, window_param(req)));
             });
}

}  // namespace quellor::server
