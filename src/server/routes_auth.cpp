/*
 * Serves the login page and the status, login and logout calls on top of the context's login
 * manager. A login passes the throttle first, then the credential check, and only then gets a
 * session, whose token travels in a cookie; the other handlers find the session again through that
 * token. With the login off, the status and login calls answer as if the caller were
 * authenticated.
 */
#include "server/routes_auth.hpp"

#include "common/text.hpp"
#include "server/auth/web_auth_manager.hpp"
#include "server/handler.hpp"
#include "server/web_assets.hpp"

namespace quellor::server {

using auth::WebAuthManager;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::string_view kUserFieldMarker = "__USER_FIELD__";
constexpr std::string_view kUserField =
    R"(    <label for="loginUser">Username</label>
    <input type="text" id="loginUser" name="username" autocomplete="username"
           placeholder="Enter username..." required>)";

// The login manager of the context; null when the login is off or the context's gate is not
// one (a test double), which the routes treat as the login being off.
const WebAuthManager* manager_of(const HandlerContext& ctx) {
  if (!ctx.login_enabled()) return nullptr;
  return dynamic_cast<const WebAuthManager*>(ctx.web_auth.get());
}

// A text member of the login body; absent, null or not a text reads as empty.
std::string text_member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void login_page(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  const WebAuthManager* mgr = manager_of(ctx);
  // A caller who has no need to log in, because the login is off or the session is still valid, is
  // sent to the dashboard instead of the form.
  if (!mgr || mgr->validate_session(auth::session_token_of(req))) {
    w.send_redirect("/");
    return;
  }
  w.send_bytes(render_login_html(mgr->username_required()), "text/html; charset=utf-8");
}

void auth_status(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  const WebAuthManager* mgr = manager_of(ctx);
  if (!mgr) {
    w.send_json(Json{{"login_enabled", false},
                     {"authenticated", true},
                     {"username_required", false},
                     {"user", "open"},
                     {"active_sessions", 0}});
    return;
  }
  // Looked up once and used for both the flag and the name, so the two agree: without a session
  // the answer is false with an empty user.
  auto session = mgr->validate_session(auth::session_token_of(req));
  w.send_json(Json{{"login_enabled", true},
                   {"authenticated", session.has_value()},
                   {"username_required", mgr->username_required()},
                   {"user", session ? session->user : std::string()},
                   {"active_sessions", mgr->active_session_count()}});
}

void auth_login(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  // Read before the manager check, so the body is handled the same way with the login on or off.
  const Json body = req.read_json_object();
  const WebAuthManager* mgr = manager_of(ctx);
  if (!mgr) {
    w.send_json(Json{{"ok", true}, {"authenticated", true}, {"login_enabled", false}});
    return;
  }
  std::string username = text_member(body, "username");
  std::string password = text_member(body, "password");
  // Begun before the credentials are checked, so a client over its limit is answered with 429 and
  // causes no password verification. The wait is given both in the body and in the Retry-After
  // header.
  auto attempt = mgr->throttle().begin(req.client_ip);
  if (!attempt.allowed()) {
    w.send_json(auth::throttled_body(attempt.retry_after_sec()), 429,
                {{"Retry-After", std::to_string(attempt.retry_after_sec())}});
    return;
  }
  if (!mgr->verify_credentials(password, username)) {
    // The recorded text is fixed and holds neither the name nor the password that was tried.
    ctx.err_tracker->record(req.method, req.path, 401, "Rejected invalid website login attempt");
    // One message covers a wrong name and a wrong password, so the answer does not tell which it
    // was.
    w.send_json(Json{{"ok", false}, {"error", "Invalid username or password."}}, 401);
    return;
  }
  // Reported only after the credentials have passed; the refusal above returns without it.
  attempt.succeeded();
  const std::string token = mgr->create_session(username);
  w.send_json(Json{{"ok", true}, {"authenticated", true}}, 200,
              {{"Set-Cookie", mgr->session_cookie(token, ctx.https_enabled)}});
}

void auth_logout(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  // With the login off there are no sessions; the cookie is cleared all the same.
  const auto* mgr = dynamic_cast<const WebAuthManager*>(ctx.web_auth.get());
  // The cast is made directly rather than through manager_of, so an existing manager is asked to
  // end the session even when the login is off. A null or different gate gives null, and then only
  // the cookie is cleared.
  if (mgr) mgr->invalidate_session(auth::session_token_of(req));
  w.send_json(Json{{"ok", true}, {"authenticated", false}}, 200,
              {{"Set-Cookie", WebAuthManager::clearing_cookie(ctx.https_enabled)}});
}

}  // namespace

std::string render_login_html(bool username_required) {
  // Works on a copy, since the embedded asset is shared by all requests. A missing login.html
  // makes at() throw.
  std::string page(web::assets().at("login.html"));
  const std::size_t at = page.find(kUserFieldMarker);
  // A template without the marker is returned unchanged; otherwise the first occurrence is
  // replaced.
  if (at != std::string::npos) {
    page.replace(at, kUserFieldMarker.size(), username_required ? kUserField : std::string_view());
  }
  return page;
}

// Public because a caller must be able to reach them before having a session.
void register_auth_routes(http::Router& router) {
  router.add_public("GET", "/login", false, login_page);
  router.add_public("GET", "/api/auth/status", false, auth_status);
  router.add_public("POST", "/api/auth/login", false, auth_login);
  router.add_public("POST", "/api/auth/logout", false, auth_logout);
}

}  // namespace quellor::server
