// The login gate over real HTTP with a login password configured: every route of the route index
// with no credentials, with the session cookie and with each credential header, with and without
// public ingest; and the gate each route declares in the router.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "server/http/router.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Request options carrying `headers` ("Name: value").
HttpOptions with_headers(std::vector<std::string> headers) {
  HttpOptions o;
  o.headers = std::move(headers);
  return o;
}

using server::http::Gate;

// The same value is the password of the login form and the credential sent in X-API-Key,
// X-Login-Password and Authorization: Bearer, because with_login sets no separate key.
constexpr const char* kPassword = "gate-s3cret";
// Compared as a whole string, so key order and spacing count. It also tells a refusal by the gate
// from a route's own error answer, which the status alone cannot do.
constexpr const char* kGateBody =
    R"({"ok":false,"error":"Authentication required","login_required":true})";

// `gate` is used twice: it must equal the gate declared in the router, and it selects the answer
// EveryRouteWithoutCredentials expects over HTTP.
struct IndexRow {
  const char* method;
  const char* path;
  Gate gate;
};

// The route index: every method and path the server answers, with its gate.
const IndexRow kRouteIndex[] = {
    {"GET", "/", Gate::Session},
    {"GET", "/index.html", Gate::Session},
    {"GET", "/login", Gate::Public},
    {"GET", "/api/ssl/cert", Gate::Public},
    {"GET", "/api/auth/status", Gate::Public},
    {"GET", "/api/health", Gate::ApiPublicIngest},
    {"GET", "/api/signals", Gate::Api},
    {"GET", "/api/export/csv", Gate::Api},
    {"GET", "/api/export/geojson", Gate::Api},
    {"GET", "/api/signals/active", Gate::Api},
    {"GET", "/api/history/snapshots", Gate::Api},
    {"GET", "/api/history/matches", Gate::Api},
    {"GET", "/api/analytics/compare", Gate::Api},
    {"GET", "/api/analytics/changing_24h", Gate::Api},
    {"GET", "/api/export/changing_24h_csv", Gate::Api},
    {"GET", "/api/signals/gone", Gate::Api},
    {"GET", "/api/export/gone_csv", Gate::Api},
    {"GET", "/api/reports/gone_24h", Gate::Api},
    {"GET", "/api/tasks", Gate::Api},
    {"GET", "/api/debug/errors", Gate::Api},
    {"GET", "/api/stream", Gate::Api},
    {"POST", "/api/auth/login", Gate::Public},
    {"POST", "/api/auth/logout", Gate::Public},
    {"POST", "/api/ingest", Gate::ApiPublicIngest},
    {"POST", "/api/signals/mark_passed", Gate::Api},
    {"POST", "/api/signals/reorder", Gate::Api},
    {"POST", "/api/history/snapshot", Gate::Api},
    {"POST", "/api/reports/gone_24h/save", Gate::Api},
    {"POST", "/api/tasks/run", Gate::Api},
    {"POST", "/api/db/auto_optimize", Gate::Api},
    {"POST", "/api/db/optimize", Gate::Api},
    {"POST", "/api/seed_demo", Gate::Api},
    {"POST", "/api/clear", Gate::Api},
    {"POST", "/api/ram/optimize", Gate::Api},
    {"GET", "/metrics", Gate::Api},
};

// `public_ingest` changes the expected answer of the ApiPublicIngest rows only; the other gates
// must behave the same with either value.
void with_login(server::ServerConfig& c, bool public_ingest) {
  c.login_password = kPassword;
  c.allow_public_ingest = public_ingest;
}

// The session cookie of a fresh login ("pellmar_session=<token>").
std::string login_cookie(TestServer& s) {
  // The password is put into the JSON text unescaped, so kPassword must not contain a quote or a
  // backslash.
  auto r = http_request("POST", s.url("/api/auth/login"),
                        std::string(R"({"password":")") + kPassword + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string set = r.headers["set-cookie"];
  // Keeps the name and value and cuts the attributes: "pellmar_session=abc; Path=/" becomes
  // "Cookie: pellmar_session=abc".
  return "Cookie: " + set.substr(0, set.find(';'));
}

// Checks each row from two sides: the gate the router declares and what an uncredentialed request
// really gets. A route declared correctly but served past its gate would still fail on the HTTP
// half.
TEST(AuthGate, EveryRouteWithoutCredentials) {
  for (bool public_ingest : {false, true}) {
    SCOPED_TRACE(public_ingest ? "public ingest" : "closed");
    // The setting goes in through the start-up configuration, so each value of public_ingest gets
    // a server of its own, which lives for one pass of the outer loop.
    TestServer s([&](server::ServerConfig& c) { with_login(c, public_ingest); });
    for (const IndexRow& row : kRouteIndex) {
      SCOPED_TRACE(std::string(row.method) + " " + row.path);
      // Each route states its gate in the router, the one place the gate is read from.
      if (const auto* route = s.app().ctx->router->find(row.method, row.path)) {
        // Runs only when the router knows the method and path; a row it does not find is still
        // checked by the request below.
        EXPECT_EQ(route->gate, row.gate);
      }
      // std::string makes this a comparison of text; two const char* would be compared by address.
      auto r = http_request(row.method, s.url(row.path), row.method == std::string("POST") ? "{}" : "");
      switch (row.gate) {
        case Gate::Session:
          // Pages send the browser to the login form, while API routes answer 401 with JSON. The
          // 302 is visible here because the client does not follow redirects.
          EXPECT_EQ(r.status, 302);
          EXPECT_EQ(r.headers["location"], "/login");
          break;
        case Gate::Api:
          EXPECT_EQ(r.status, 401);
          EXPECT_EQ(r.body, kGateBody);
          break;
        case Gate::ApiPublicIngest:
          if (public_ingest) {
            // The POST row sends "{}", so an ingest without node or signals must also be answered
            // 200.
            EXPECT_EQ(r.status, 200) << r.body;
          } else {
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, kGateBody);
          }
          break;
        case Gate::Public:
          // Public routes answer with various statuses of their own, so the check is only that
          // neither form of refusal, the gate body or the redirect, comes back.
          EXPECT_NE(r.body, kGateBody);
          EXPECT_NE(r.status, 302);
          break;
      }
    }
    // Paths outside the index: unknown pages end in 404, unknown API paths and every POST path
    // are gated.
    EXPECT_EQ(http_request("GET", s.url("/favicon.ico")).status, 404);
    // The answer is the same as for an existing gated route, so without credentials a missing API
    // path looks no different from a real one.
    EXPECT_EQ(http_request("GET", s.url("/api/nothing")).body, kGateBody);
    EXPECT_EQ(http_request("POST", s.url("/nothing"), "{}").body, kGateBody);
  }
}

// Both doors are open without credentials, but /api/health still looks at them: the gate lets the
// request through and the credential decides how much the answer contains.
TEST(AuthGate, PublicIngestOpensExactlyItsTwoDoors) {
  TestServer s([](server::ServerConfig& c) { with_login(c, true); });
  auto health = http_request("GET", s.url("/api/health"));
  ASSERT_EQ(health.status, 200);
  const Json minimal = Json::parse(health.body);
  // An exact count, so a field added to the minimal object fails here and has to be a deliberate
  // choice; "perf" marks the full object.
  EXPECT_EQ(minimal.size(), 8u);
  EXPECT_FALSE(minimal.contains("perf"));
  EXPECT_EQ(minimal["login_enabled"], true);
  auto ingest = http_request("POST", s.url("/api/ingest"),
                             R"({"node_id":"n1","signals":[{"freq_mhz":433.92,"power_db":-60.0}]})");
  ASSERT_EQ(ingest.status, 200) << ingest.body;
  EXPECT_EQ(Json::parse(ingest.body)["processed"], 1);
  // With a credential the full health object is given; a wrong one gets the minimal object.
  auto full = http_request("GET", s.url("/api/health"), "",
                           with_headers({std::string("X-API-Key: ") + kPassword}));
  EXPECT_TRUE(Json::parse(full.body).contains("perf"));
  auto wrong = http_request("GET", s.url("/api/health"), "", with_headers({"X-API-Key: nope"}));
  EXPECT_EQ(Json::parse(wrong.body).size(), 8u);
}

// Public ingest is off, so each 200 below is owed to the credential. A wrong X-Login-Password
// beside a right X-API-Key gives 401: the second header does not make up for the first. The Bearer
// scheme is accepted in either letter case.
TEST(AuthGate, SessionCookieAndEachCredentialHeader) {
  TestServer s([](server::ServerConfig& c) { with_login(c, false); });
  const std::string cookie = login_cookie(s);
  const std::string pw = kPassword;
  // Each case needs at least one header, since the failure message below prints headers[0].
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"GET", "/", {cookie}, 200},
      {"GET", "/index.html", {cookie}, 200},
      {"GET", "/", {"X-API-Key: " + pw}, 302},  // pages want the session cookie
      {"GET", "/api/debug/errors", {cookie}, 200},
      {"GET", "/api/debug/errors", {"X-API-Key: " + pw}, 200},
      {"GET", "/api/debug/errors", {"X-Login-Password: " + pw}, 200},
      {"GET", "/api/debug/errors", {"Authorization: Bearer " + pw}, 200},
      {"GET", "/api/debug/errors", {"Authorization: BEARER " + pw}, 200},
      {"GET", "/api/debug/errors", {"X-Login-Password: wrong", "X-API-Key: " + pw}, 401},
      {"GET", "/api/debug/errors", {"Cookie: pellmar_session=forged"}, 401},
      {"GET", "/api/tasks", {cookie}, 200},
      {"POST", "/api/ingest", {"X-API-Key: " + pw}, 200},
      {"POST", "/api/ingest", {cookie}, 200},
      {"POST", "/api/signals/reorder", {cookie}, 400},  // past the gate, refused by the route
      {"POST", "/nothing", {"X-API-Key: " + pw}, 404},
  };
  for (const auto& c : cases) {
    auto r = http_request(c.method, s.url(c.path), c.method == std::string("POST") ? "{}" : "",
                          with_headers(c.headers));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.headers[0];
    // A 401 has to come from the gate and not from the route behind it, hence the check of the
    // body.
    if (c.status == 401) {
      EXPECT_EQ(r.body, kGateBody);
    }
  }
}

}  // namespace
}  // namespace quellor::testing
