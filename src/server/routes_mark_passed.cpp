/*
 * Marks signals as passed through a named task, which the POST route runs and answers with the
 * task's id and result. The route only selects parameters; reading them and applying defaults
 * happens in the task, so any caller that runs it gets the same rules. The task must be registered
 * before the route is used.
 */
#include "server/routes_mark_passed.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/lenient.hpp"
#include "ingest/mark_passed.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

void register_mark_passed_task(maintenance::ServerTaskManager& mgr,
                               std::shared_ptr<storage::SignalDatabase> db) {
  mgr.register_task(MARK_STALE_PASSED_TASK, [db = std::move(db)](const Json& params) {
    // Null stands for a missing key or for parameters that are not an object. The contains check
    // is needed because operator[] on a const Json must not be given an absent key.
    auto field = [&params](const char* key) {
      return params.is_object() && params.contains(key) ? params[key] : Json(nullptr);
    };
    const double older_than =
        *safe_float(field("older_than_sec"), ingest::DEFAULT_MARK_PASSED_OLDER_THAN_SEC);
    // With 17 only that signal is considered; 0 or -1 becomes nullopt below.
    const std::int64_t id = *safe_int(field("id"), 0);
    const ingest::MarkPassedResult marked =
        ingest::mark_passed_signals(*db, older_than, id > 0 ? std::optional(id) : std::nullopt);

    maintenance::TaskOutcome out;
    out.result = marked.to_json();
    out.summary = fmt::format("Marked {} signal(s) as PASSED", marked.marked_passed);
    // Set even when the count is 0.
    out.event = maintenance::TaskEvent{"mark_passed", out.result, true};
    return out;
  });
}

void register_mark_passed_routes(http::Router& router) {
  router.add("POST", "/api/signals/mark_passed", Gate::Api, false,
             [](const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
               const Json body = req.read_json_object();
               Json params = Json::object();
               // Other body keys never reach the task, and a key left out here stays absent.
               for (const char* key : {"id", "older_than_sec"}) {
                 if (body.contains(key)) params[key] = body[key];
               }
               auto [record, result] = ctx.task_mgr->run_task(MARK_STALE_PASSED_TASK, params);
               Json answer = Json{{"task_id", record.task_id}};
               for (auto it = result.begin(); it != result.end(); ++it) {
                 answer[it.key()] = it.value();
               }
               w.send_json(answer);
             });
}

}  // namespace quellor::server
