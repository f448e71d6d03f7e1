// The login routes over real HTTP: the login page and its redirects, status, login, logout, the
// session cookie's attributes, the throttle of failed attempts, and the ingest-only listener.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Request options carrying `headers` ("Name: value").
HttpOptions with_headers(std::vector<std::string> headers) {
  HttpOptions o;
  o.headers = std::move(headers);
  return o;
}

// Has no blanks of its own, so a test can add some around it and see on which side they are
// trimmed.
constexpr const char* kPassword = "route-s3cret";

// Built through Json so that any user name or password is escaped properly. Servers without a
// login user are sent an empty "username".
std::string login_body(const std::string& user, const std::string& password) {
  return Json{{"username", user}, {"password", password}}.dump();
}

// "Cookie: pellmar_session=<token>" from a Set-Cookie value.
std::string cookie_header(const std::string& set_cookie) {
  return "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
}

// Without a login password each caller counts as signed in, as user "open" and with no session
// behind it: status reports authenticated with 0 active sessions, and login accepts any password
// without setting a cookie.
TEST(AuthRoutes, LoginOff) {
  TestServer s;
  auto page = http_request("GET", s.url("/login"));
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.headers["location"], "/");
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(http_request("GET", s.url("/api/auth/status")).body,
            R"({"login_enabled":false,"authenticated":true,"username_required":false,)"
            R"("user":"open","active_sessions":0})");
  auto login = http_request("POST", s.url("/api/auth/login"), login_body("", "x"));
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"ok":true,"authenticated":true,"login_enabled":false})");
  // count tells an absent header from an empty one.
  EXPECT_EQ(login.headers.count("set-cookie"), 0u);
  auto logout = http_request("POST", s.url("/api/auth/logout"));
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, R"({"ok":true,"authenticated":false})");
  // Max-Age=0 makes the browser drop the cookie at once. Name and path have to match those used at
  // login, or the browser would treat it as a different cookie and keep the old one.
  EXPECT_EQ(logout.headers["set-cookie"],
            "pellmar_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(http_request("GET", s.url("/")).status, 200);
}

// Follows one session from refusal to logout. The steps depend on their order: the session counts
// and the number of entries in the error ring are the sum of the requests made before them.
TEST(AuthRoutes, SignInUseAndSignOutWithARequiredUserName) {
  TestServer s([](server::ServerConfig& c) {
    // Blanks around the configured password are trimmed: "  route-s3cret " is set here and
    // "route-s3cret" signs in below.
    c.login_password = std::string("  ") + kPassword + " ";
    c.login_user = "Admin";
  });
  // The kept configuration no longer holds the clear password.
  EXPECT_EQ(s.app().config.login_password, "");

  auto page = http_request("GET", s.url("/login"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(R"(id="loginUser")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(id="loginPassword")"), std::string::npos);
  // The placeholder's name must not reach the browser, whether or not the page has a user field.
  EXPECT_EQ(page.body.find("__USER_FIELD__"), std::string::npos);
  EXPECT_EQ(http_request("GET", s.url("/api/auth/status")).body,
            R"({"login_enabled":true,"authenticated":false,"username_required":true,)"
            R"("user":"","active_sessions":0})");

  // Wrong user name (letter case), wrong password, password with its configured blanks.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"admin", kPassword}, {"Admin", "nope-nope"}, {"Admin", std::string(kPassword) + " "}}) {
    auto bad = http_request("POST", s.url("/api/auth/login"), login_body(user, password));
    EXPECT_EQ(bad.status, 401) << user << "/" << password;
    // The text is the same for a wrong name and a wrong password, so the answer does not tell
    // which of them was wrong.
    EXPECT_EQ(bad.body, R"({"ok":false,"error":"Invalid username or password."})");
    EXPECT_EQ(bad.headers.count("set-cookie"), 0u);
  }
  // Valid JSON but not an object: a malformed request, answered 400 and not 401.
  auto bad_body = http_request("POST", s.url("/api/auth/login"), "[1]");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_EQ(Json::parse(bad_body.body)["error"], "JSON request body must be an object.");

  // Blanks around the submitted user name are ignored, unlike those in the submitted password,
  // which made the third attempt above fail.
  auto ok = http_request("POST", s.url("/api/auth/login"), login_body(" Admin ", kPassword));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true,"authenticated":true})");
  const std::string set = ok.headers["set-cookie"];
  // 43 characters are what 32 bytes take in unpadded base64url (256 bits / 6, rounded up).
  // Max-Age=43200 is 12 hours, the lifetime when session_ttl_sec is not set.
  EXPECT_TRUE(std::regex_match(
      set, std::regex(
               "pellmar_session=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200")))
      << set;
  const std::string cookie = cookie_header(set);

  // One active session: the rejected attempts before it created none.
  EXPECT_EQ(http_request("GET", s.url("/api/auth/status"), "", with_headers({cookie})).body,
            R"({"login_enabled":true,"authenticated":true,"username_required":true,)"
            R"("user":"Admin","active_sessions":1})");
  auto again = http_request("GET", s.url("/login"), "", with_headers({cookie}));
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.headers["location"], "/");
  EXPECT_EQ(http_request("GET", s.url("/"), "", with_headers({cookie})).status, 200);
  // The header password alone does not skip the login page.
  EXPECT_EQ(http_request("GET", s.url("/login"), "", with_headers({std::string("X-API-Key: ") + kPassword}))
                .status,
            200);

  // Each rejected login is in the error ring.
  auto errors = Json::parse(http_request("GET", s.url("/api/debug/errors"), "", with_headers({cookie})).body);
  ASSERT_EQ(errors["errors"].size(), 4u);  // three rejected logins and the 400
  // Index 1 is a rejected login whether the ring is listed oldest or newest first, because the 400
  // came after all three of them.
  EXPECT_EQ(errors["errors"][1]["status"], 401);
  EXPECT_EQ(errors["errors"][1]["path"], "/api/auth/login");
  EXPECT_EQ(errors["errors"][1]["error"], "Rejected invalid website login attempt");
  // Two of the rejected attempts did carry the right password, one with a wrong user name and one
  // with a blank added, so this shows that submitted passwords are not recorded.
  EXPECT_EQ(errors.dump().find(kPassword), std::string::npos);

  auto out = http_request("POST", s.url("/api/auth/logout"), "", with_headers({cookie}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true,"authenticated":false})");
  EXPECT_EQ(out.headers["set-cookie"],
            "pellmar_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  // Sends the old cookie again although logout cleared it, as a browser would not. The redirect
  // shows that the session ended on the server too.
  auto after = http_request("GET", s.url("/"), "", with_headers({cookie}));
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.headers["location"], "/login");
  EXPECT_EQ(Json::parse(http_request("GET", s.url("/api/auth/status")).body)["active_sessions"], 0);
}

TEST(AuthRoutes, PasswordOnlyPageAndShortSessionLifetime) {
  TestServer s([](server::ServerConfig& c) {
    c.login_password = kPassword;
    // Below the shortest lifetime the server grants: 10 s is raised to 60 s, as the cookie's
    // Max-Age shows.
    c.session_ttl_sec = 10.0;
  });
  auto page = http_request("GET", s.url("/login"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(R"(id="loginUser")"), std::string::npos);
  EXPECT_EQ(page.body.find("__USER_FIELD__"), std::string::npos);
  auto ok = http_request("POST", s.url("/api/auth/login"), login_body("", kPassword));
  ASSERT_EQ(ok.status, 200);
  EXPECT_NE(ok.headers["set-cookie"].find("; Max-Age=60"), std::string::npos);
  auto status = Json::parse(
      http_request("GET", s.url("/api/auth/status"), "", with_headers({cookie_header(ok.headers["set-cookie"])}))
          .body);
  // The name reported for a session when no login user is configured.
  EXPECT_EQ(status["user"], "operator");
  // Logging out without a cookie still clears it.
  EXPECT_EQ(http_request("POST", s.url("/api/auth/logout")).headers["set-cookie"],
            "pellmar_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

// The order matters: the session is opened first, because once the address is throttled even the
// right password is refused.
TEST(AuthRoutes, RepeatedFailuresFromOneAddressAreAnswered429) {
  TestServer s([](server::ServerConfig& c) { c.login_password = kPassword; });
  auto first = http_request("POST", s.url("/api/auth/login"), login_body("", kPassword));
  const std::string cookie = cookie_header(first.headers["set-cookie"]);
  // Logins and credential headers share one count per address.
  for (int i = 0; i < 10; ++i) {
    // Five failures go to the login route and five to a credential header. With separate counts
    // neither would reach ten, and the requests below would not be answered 429.
    auto r = i % 2 == 0
                 ? http_request("POST", s.url("/api/auth/login"), login_body("", "wrong-pw"))
                 : http_request("GET", s.url("/api/tasks"), "", with_headers({"X-API-Key: wrong-pw"}));
    // Stops at the first surprise, since the rest relies on exactly ten failures, all still
    // answered 401.
    ASSERT_EQ(r.status, 401) << i;
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> throttled = {
      {"/api/auth/login", {}},
      {"/api/tasks", {"X-API-Key: wrong-pw"}},
      {"/api/tasks", {std::string("X-API-Key: ") + kPassword}},  // not derived either
  };
  for (const auto& [path, headers] : throttled) {
    // The login request carries its password in the body, and it is the right one; the 429
    // therefore comes from the count and not from the attempt itself.
    auto r = path == "/api/auth/login"
                 ? http_request("POST", s.url(path), login_body("", kPassword))
                 : http_request("GET", s.url(path), "", with_headers(headers));
    EXPECT_EQ(r.status, 429) << path;
    // Throws when the header is missing or not a number, which fails the test. The message must
    // name the same number of seconds as the header.
    const int retry = std::stoi(r.headers["retry-after"]);
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 6);
    EXPECT_EQ(Json::parse(r.body)["error"],
              "Too many failed login attempts. Try again in " + std::to_string(retry) +
                  " seconds.");
  }
  // A signed-in browser is not affected: its cookie costs no key derivation.
  EXPECT_EQ(http_request("GET", s.url("/api/tasks"), "", with_headers({cookie})).status, 200);
}

// The second listener serves ingest and health but none of the login routes, not even those that
// are public on the main one. Its own routes still ask for a credential.
TEST(AuthRoutes, IngestListenerRefusesTheLoginRoutes) {
  TestServer s([](server::ServerConfig& c) {
    c.login_password = kPassword;
    c.http_ingest_port = free_port();
  });
  // The address is built by hand because these requests have to reach the ingest port.
  const std::string base = "http://127.0.0.1:" + std::to_string(s.ingest_port());
  for (const char* path : {"/login", "/api/auth/status"}) {
    EXPECT_EQ(http_request("GET", base + path).status, 403) << path;
  }
  for (const char* path : {"/api/auth/login", "/api/auth/logout"}) {
    // The right password is sent, so the 403 is about the listener and not about the credentials.
    EXPECT_EQ(http_request("POST", base + path, login_body("", kPassword)).status, 403) << path;
  }
  // 401 and not 403: the route exists on this listener, and the same request passes once the key
  // is added.
  EXPECT_EQ(http_request("POST", base + "/api/ingest", "{}").status, 401);
  const std::string key = std::string("X-API-Key: ") + kPassword;
  EXPECT_EQ(http_request("POST", base + "/api/ingest", "{}", with_headers({key})).status, 200);
  EXPECT_EQ(http_request("GET", base + "/api/health", "", with_headers({key})).status, 200);
}

}  // namespace
}  // namespace quellor::testing
