// Database maintenance routes and their tasks.
#include "server/routes_maintenance.hpp"

#include <optional>
#include <string>
#include <utility>

#include "maintenance/archive_clean.hpp"
#include "maintenance/db_optimize.hpp"
#include "maintenance/demo_seed.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {

// `head` followed by the keys of `result`.
Json answer_with(Json head, const Json& result) {
  for (auto it = result.begin(); it != result.end(); ++it) head[it.key()] = it.value();
  return head;
}

void optimize(const HandlerContext& ctx, const Request&, ResponseWriter& w) {
  auto [record, result] = ctx.task_mgr->run_task("DB_OPTIMIZE");
  w.send_json(answer_with(Json{{"task_id", record.task_id}}, result));
}

void seed_demo(const HandlerContext& ctx, const Request&, ResponseWriter& w) {
  auto [record, result] = ctx.task_mgr->run_task("SEED_DEMO");
  w.send_json(answer_with(Json{{"ok", true}, {"task_id", record.task_id}}, result));
}

// Whether the request carries the clean password. A body password that is present and not
// empty is the one verified, whatever the header holds; one that is not a text fails.
bool clean_authorized(const HandlerContext& ctx, const Request& req, const Json& body) {
  std::optional<std::string> candidate;
  bool candidate_valid = true;
  auto it = body.find("password");
  if (it != body.end() && !it->is_null()) {
    if (!it->is_string()) {
      candidate_valid = false;
    } else if (!it->get_ref<const std::string&>().empty()) {
      candidate = it->get<std::string>();
    }
  }
  if (candidate_valid && !candidate) candidate = req.header("X-Clean-Password");
  const bool usable = candidate_valid && candidate && !candidate->empty();
  if (!ctx.clean_guard) return false;
  // A candidate that cannot pass is still derived (as a one-character text, shorter than any
  // accepted password), so that every refusal takes the time of a wrong password.
  const bool verified = ctx.clean_guard->verify(usable ? std::string_view(*candidate) : "\x01");
  return usable && verified;
}

void clear(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  Json body = req.read_json_object();
  if (!clean_authorized(ctx, req, body)) {
    if (ctx.err_tracker) ctx.err_tracker->record(req.method, req.path, 401, CLEAN_REFUSED_MESSAGE);
    ctx.task_mgr->record_refused(maintenance::CLEAN_TASK, CLEAN_REFUSED_MESSAGE);
    w.send_json(Json{{"ok", false}, {"error", CLEAN_REFUSED_ERROR}}, 401);
    return;
  }
  body.erase("password");
  auto [record, result] = ctx.task_mgr->run_task(maintenance::CLEAN_TASK, body);
  w.send_json(answer_with(Json{{"task_id", record.task_id}}, result));
}

}  // namespace

void register_maintenance_tasks(maintenance::ServerTaskManager& mgr,
                                std::shared_ptr<storage::SignalDatabase> db,
                                std::shared_ptr<maintenance::MemoryGovernor> governor,
                                int retain_days) {
  maintenance::register_optimize_tasks(mgr, db, std::move(governor), retain_days);
  maintenance::register_seed_task(mgr, db);
  maintenance::register_clean_task(mgr, std::move(db));
}

void register_maintenance_routes(http::Router& router) {
  router.add("POST", "/api/db/optimize", Gate::Api, false, optimize);
  router.add("POST", "/api/seed_demo", Gate::Api, false, seed_demo);
  router.add("POST", "/api/clear", Gate::Api, false, clear);
}

}  // namespace quellor::server
