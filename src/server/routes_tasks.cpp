/*
 * Translates JSON requests into calls on the task manager and turns its records and results back
 * into JSON. The handlers that take a body validate it before calling the manager, throwing
 * ClientBadRequestError on a bad field. Both task-running routes answer only after run_task has
 * returned; one nests the record and the result, the other flattens them through task_answer.
 */
#include "server/routes_tasks.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/lenient.hpp"
#include "common/text.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {
// `task_id` first, then the keys of the task's result.
Json task_answer(const maintenance::ServerTaskRecord& record, const Json& result) {
  Json out = Json{{"task_id", record.task_id}};
  // A result that is not an object, such as null or an array, is left out and the answer holds
  // task_id alone. A result with its own `task_id` key replaces the record's.
  if (result.is_object()) {
    for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}
}  // namespace

void register_task_routes(http::Router& router) {
  router.add("GET", "/api/tasks", Gate::Api, false,
             [](const HandlerContext& ctx, const Request&, ResponseWriter& w) {
               Json tasks = Json::array();
               for (const auto& t : ctx.task_mgr->list_tasks()) tasks.push_back(t.to_json());
               w.send_json(Json{{"tasks", std::move(tasks)},
                                {"auto_optimize", ctx.task_mgr->get_auto_optimize_status()},
                                {"ram", ctx.mem_gov->get_stats()}});
             });

  router.add(
      "POST", "/api/tasks/run", Gate::Api, false,
      [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
        Json body = req.read_json_object();
        // Absent or null reads as empty; another non-text value as its JSON text.
        Json type_value = body.value("task_type", Json(nullptr));
        std::string type = type_value.is_string() ? type_value.get<std::string>()
                           : type_value.is_null() ? std::string()
                                                  : dump_json(type_value);
        // Compared on a trimmed, upper-cased copy, so " archive_and_clean " is turned away too;
        // run_task still receives the text as it was sent.
        if (to_upper(trim(type)) == "ARCHIVE_AND_CLEAN") {
          w.send_json(Json{{"ok", false}, {"error", "Use POST /api/clear with password."}}, 403);
          return;
        }
        Json params = body.value("params", Json::object());
        // value() uses its default only for an absent key, so an explicit null has to be turned
        // into an empty object here.
        if (params.is_null()) params = Json::object();
        if (!params.is_object()) {
          throw ClientBadRequestError("'params' must be a JSON object.");
        }
        auto [record, result] = ctx.task_mgr->run_task(type, params);
        w.send_json(Json{{"ok", true}, {"task", record.to_json()}, {"result", result}});
      });

  router.add("POST", "/api/db/auto_optimize", Gate::Api, false,
             [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
               Json body = req.read_json_object();
               if (!body.contains("interval_sec")) {
                 throw ClientBadRequestError("Provide 'interval_sec' (number >= 0).");
               }
               auto seconds = safe_float(body["interval_sec"]);
               // Zero passes; -1 and values that safe_float cannot convert are refused.
               if (!seconds || *seconds < 0) {
                 throw ClientBadRequestError("'interval_sec' must be a non-negative number.");
               }
               Json status = ctx.task_mgr->set_auto_optimize_interval(*seconds);
               w.send_json(Json{{"ok", true}, {"auto_optimize", status}});
             });

  router.add(
      "POST", "/api/ram/optimize", Gate::Api, false,
      [](const HandlerContext& ctx, const Request&, ResponseWriter& w) {
        // The request body is not read; `force` is true on this route whatever the client sends.
        auto [record, result] = ctx.task_mgr->run_task("RAM_OPTIMIZE", Json{{"force", true}});
        w.send_json(task_answer(record, result));
      });
}

}  // namespace quellor::server
