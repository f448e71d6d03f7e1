#include "server/handler.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <chrono>
#include <typeinfo>

#include "common/errors.hpp"
#include "server/auth/login_throttle.hpp"
#include "storage/db_error.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;
using http::Route;

namespace {

const Json& auth_required_body() {
  static const Json j = {
      {"ok", false}, {"error", "Authentication required"}, {"login_required", true}};
  return j;
}

void send_not_found(ResponseWriter& w) { w.send_json(Json{{"error", "Not found"}}, 404); }

void send_preflight(ResponseWriter& w) {
  w.send_raw(204,
             {{"Access-Control-Allow-Origin", "*"},
              {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
              {"Access-Control-Allow-Headers",
               "Content-Type, X-Clean-Password, X-Login-Password, X-API-Key, Authorization"}},
             {});
}

std::string type_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : typeid(e).name();
  std::free(name);
  return out;
}

// Seconds a client is asked to wait when the database is unavailable: the same pause the memory
// guard asks for. A restarting database server or a released lock is usually back within a few
// seconds, and a node that waits 5 s between tries sends little while it is not.
constexpr int kDbUnavailableRetryAfterSec = 5;

// Runs a route inside the one catch-all that maps errors to 400/503/500 and records them: a
// client's fault 400, a database that is unavailable for now 503 with Retry-After, anything
// else 500.
void run_route(const HandlerContext& ctx, const Route& route, const Request& req,
               ResponseWriter& w) {
  const std::string& log_path = req.method == "GET" ? req.target : req.path;
  auto fail = [&](int status, const std::string& message, const std::string& detail,
                  http::HeaderList headers = {}) {
    if (ctx.err_tracker) ctx.err_tracker->record(req.method, log_path, status, message, detail);
    if (w.started()) {
      w.force_close();  // a streamed response is cut off; no second response
    } else {
      w.send_json(Json{{"ok", false}, {"error", message}}, status, headers);
    }
  };
  auto detail = [&](const std::exception& e) {
    return fmt::format("{}: {} (while handling {} {})", type_name(e), e.what(), req.method,
                       req.path);
  };
  try {
    route.handler(ctx, req, w);
  } catch (const ClientDisconnected&) {
    w.force_close();
  } catch (const ClientBadRequestError& e) {
    fail(400, e.what(), "");
  } catch (const std::exception& e) {
    if (storage::is_database_unavailable(e)) {
      fail(503, fmt::format("Database unavailable, retry later: {}", e.what()), detail(e),
           {{"Retry-After", std::to_string(kDbUnavailableRetryAfterSec)}});
    } else {
      fail(500, e.what(), detail(e));
    }
  }
}

AuthDecision gate_check(const HandlerContext& ctx, Gate gate, const Request& req) {
  constexpr AuthDecision kOpen{AuthDecision::Outcome::Authenticated};
  if (!ctx.login_enabled()) return kOpen;
  switch (gate) {
    case Gate::Public:
      return kOpen;
    case Gate::Session:
      return ctx.web_auth->authenticate(req, false);
    case Gate::ApiPublicIngest:
      if (ctx.web_auth->allow_public_ingest()) return kOpen;
      [[fallthrough]];
    case Gate::Api:
      return ctx.web_auth->authenticate(req, true);
  }
  return AuthDecision{};
}

// The gate's refusal: the login redirect for pages, 429 for a throttled client, else 401.
void send_refusal(ResponseWriter& w, Gate gate, const AuthDecision& decision) {
  if (gate == Gate::Session) {
    w.send_redirect("/login");
  } else if (decision.outcome == AuthDecision::Outcome::Throttled) {
    w.send_json(auth::throttled_body(decision.retry_after_sec), 429,
                {{"Retry-After", std::to_string(decision.retry_after_sec)}});
  } else {
    w.send_json(auth_required_body(), 401);
  }
}

void handle_get(const HandlerContext& ctx, const Route* route, const Request& req,
                ResponseWriter& w) {
  if (ctx.ingest_only_listener && !(route && route->ingest_listener)) {
    w.send_json(Json{{"ok", false},
                     {"error",
                      "HTTP ingest listener accepts /api/ingest, /api/health, and /api/ssl/cert "
                      "only."}},
                403);
    return;
  }
  if (route && route->gate == Gate::Public) return run_route(ctx, *route, req, w);
  if (ctx.login_enabled()) {
    // Unknown paths: /api/ ones are gated like API routes, anything else falls through to 404.
    Gate gate = route ? route->gate : (req.path.rfind("/api/", 0) == 0 ? Gate::Api : Gate::Public);
    const AuthDecision decision = gate_check(ctx, gate, req);
    if (!decision.ok()) return send_refusal(w, gate, decision);
  }
  if (route) return run_route(ctx, *route, req, w);
  send_not_found(w);
}

void handle_post(const HandlerContext& ctx, const Route* route, const Request& req,
                 ResponseWriter& w) {
  if (ctx.ingest_only_listener && !(route && route->ingest_listener)) {
    w.send_json(
        Json{{"ok", false}, {"error", "HTTP ingest listener accepts POST /api/ingest only."}}, 403);
    return;
  }
  if (route && route->gate == Gate::Public) return run_route(ctx, *route, req, w);
  // Every other POST path is gated, so an unknown path answers 401 before 404.
  const Gate gate = route ? route->gate : Gate::Api;
  const AuthDecision decision = gate_check(ctx, gate, req);
  if (!decision.ok()) return send_refusal(w, gate, decision);
  if (route) return run_route(ctx, *route, req, w);
  send_not_found(w);
}

// Answers `req`; `route` is the route table's entry for its method and path (null: none).
void dispatch(const HandlerContext& ctx, const Route* route, const Request& req,
              ResponseWriter& w) {
  if (req.method == "OPTIONS") return send_preflight(w);
  if (req.method == "GET") return handle_get(ctx, route, req, w);
  if (req.method == "POST") return handle_post(ctx, route, req, w);
  if (req.method == "HEAD") {
    // An answer to HEAD never has a body; the client reads the next response right after the
    // head, so a kept-alive connection stays in step.
    return w.send_raw(501, {{"Access-Control-Allow-Origin", "*"}}, {});
  }
  w.send_json(Json{{"ok", false}, {"error", fmt::format("Unsupported method ('{}')", req.method)}},
              501);
}

// Counts an answered request in the metrics: its duration under the route table's path (one
// fixed label for paths no route of the method has), and an ingest call under its status.
void record_answer(const HandlerContext& ctx, const Route* route, const ResponseWriter& w,
                   std::chrono::steady_clock::time_point started) {
  if (!ctx.metrics || !w.started()) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (route && route->method == "POST" && route->path == "/api/ingest") {
    ctx.metrics->count_ingest_request(w.status());
  }
  ctx.metrics->observe_request(route ? std::string_view(route->path) : metrics::kUnmatchedRoute,
                               seconds);
}

}  // namespace

void handle_request(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  const auto started = std::chrono::steady_clock::now();
  // Looked up once: the answer and the metrics label come from the same entry.
  const Route* route = ctx.router->find(req.method, req.path);
  dispatch(ctx, route, req, w);
  record_answer(ctx, route, w, started);
}

}  // namespace quellor::server
