// History snapshot routes and the SNAPSHOT_STORE task.
//
//   GET  /api/history/snapshots   stored snapshot headers, newest first
//   POST /api/history/snapshot    stores a snapshot through SNAPSHOT_STORE; immediate `update`
#include "server/routes_history.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "analytics/history_snapshots.hpp"
#include "common/lenient.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {

// A parameter as text: strings as they are, null or absent as `def`, other values as their
// JSON text (as the task record reads its label).
std::string param_text(const Json& params, const char* key, const std::string& def) {
  // A label sent as the number 42 comes back as "42". An empty string is returned as it is, not
  // replaced by `def`.
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return def;
  return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

// Reads directly on the database, so listing leaves no task record.
void list_snapshots(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  const std::int64_t limit = req.int_param("limit", analytics::DEFAULT_SNAPSHOT_LIST_LIMIT);
  w.send_json(Json{{"snapshots", analytics::list_history_snapshots(*ctx.db, limit)}});
}

// The body goes to the task unchecked; its defaults and conversions are applied in the function
// registered below. A skipped snapshot is still answered with 200, its outcome readable from the
// copied keys.
void store_snapshot(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  const Json body = req.read_json_object();
  auto [record, result] = ctx.task_mgr->run_task(SNAPSHOT_STORE_TASK, body);
  Json answer = Json{{"task_id", record.task_id}};
  // Copied after `task_id` is set, so a result key of the same name would replace it.
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  w.send_json(answer);
}

}  // namespace

// The registered function holds its own share of `db`, which keeps the database alive as long as
// the function exists.
void register_history_task(maintenance::ServerTaskManager& mgr,
                           std::shared_ptr<storage::SignalDatabase> db) {
  mgr.register_task(SNAPSHOT_STORE_TASK, [db = std::move(db)](const Json& params_in) {
    // Parameters that are not an object count as none, so the key lookups below are valid and
    // every default applies.
    const Json params = params_in.is_object() ? params_in : Json::object();
    std::string source = param_text(params, "source", "");
    // Catches a `source` sent as "", which param_text passes through.
    if (source.empty()) source = "TASK";
    // The dereference relies on the default standing in for a null or unreadable value.
    const double window = *safe_float(
        params.contains("active_window_sec") ? params["active_window_sec"] : Json(nullptr),
        DEFAULT_ACTIVE_WINDOW_SEC);
    // Only an absent key takes the default; an explicit null is judged by counts_as_true.
    const bool archive =
        params.contains("archive_signals") ? counts_as_true(params["archive_signals"]) : true;

    maintenance::TaskOutcome out;
    out.result = analytics::store_history_snapshot(*db, param_text(params, "label", ""), source,
                                                   window, std::nullopt, nullptr, archive);
    // The id and the counts are read only when `ok` is true, because get throws on a missing key.
    // A result without `ok` counts as skipped and publishes no event.
    if (out.result.value("ok", false)) {
      out.summary = fmt::format("Stored Snapshot #{} ({} hits, {} nodes, {} matches)",
                                out.result["snapshot_id"].get<std::int64_t>(),
                                out.result["total_hits"].get<std::int64_t>(),
                                out.result["unique_nodes"].get<std::int64_t>(),
                                out.result["unique_matches"].get<std::int64_t>());
      out.event = maintenance::TaskEvent{"snapshot", out.result, true};
    } else {
      out.summary = out.result.value("reason", std::string("Skipped"));
    }
    return out;
  });
}

// The POST handler runs its task by name, so register_history_task must have been called on the
// same manager before requests are served.
void register_history_routes(http::Router& router) {
  router.add("GET", "/api/history/snapshots", Gate::Api, false, list_snapshots);
  router.add("POST", "/api/history/snapshot", Gate::Api, false, store_snapshot);
}

}  // namespace quellor::server
