// The login gate is the same over HTTPS as over plain HTTP: with a login password set, every
// route the router holds answers as its gate says, credentials open the API routes, and the
// session cookie of a login over HTTPS is marked Secure.
#include <gtest/gtest.h>

#include <string>

#include "http_client.hpp"
#include "server/http/router.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

using server::http::Gate;

constexpr const char* kPassword = "tls-gate-s3cret";
constexpr const char* kGateBody =
    R"({"ok":false,"error":"Authentication required","login_required":true})";

class GateOverScheme : public ::testing::TestWithParam<bool> {
 protected:
  bool https() const { return GetParam(); }
  // A server with the login on, speaking HTTPS when the parameter says so.
  std::unique_ptr<TestServer> start() const {
    bool tls = https();
    return std::make_unique<TestServer>([tls](server::ServerConfig& c) {
      c.login_password = kPassword;
      c.https = tls;
    });
  }
  static HttpOptions options(TestServer& s, std::vector<std::string> headers = {}) {
    HttpOptions o;
    o.headers = std::move(headers);
    if (s.app().tls) o.ca_file = s.app().ctx->ssl_cert_path;
    return o;
  }
};

TEST_P(GateOverScheme, EveryRouteAnswersAsItsGateSays) {
  auto s = start();
  ASSERT_EQ(s->url("/").rfind(https() ? "https://" : "http://", 0), 0u);
  ASSERT_TRUE(s->app().ctx->login_enabled());
  std::size_t checked = 0;
  for (const auto& [key, route] : s->app().ctx->router->routes()) {
    const std::string& method = route.method;
    const std::string& path = route.path;
    SCOPED_TRACE(method + " " + path);
    const std::string body = method == "POST" ? "{}" : "";
    auto r = http_request(method, s->url(path), body, options(*s));
    ASSERT_NE(r.status, 0) << r.error;
    ++checked;
    switch (route.gate) {
      case Gate::Public:
        EXPECT_NE(r.body, kGateBody);
        EXPECT_NE(r.status, 302);
        break;
      case Gate::Session:
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.headers["location"], "/login");
        break;
      case Gate::Api:
      case Gate::ApiPublicIngest:
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, kGateBody);
        break;
    }
    // The credential header opens the API routes (pages want the session cookie). Routes that
    // stream forever or change the stored data are left to their own tests.
    if (method == "GET" && path != "/api/stream" && route.gate != Gate::Public) {
      auto a = http_request(method, s->url(path), "",
                            options(*s, {"X-Login-Password: " + std::string(kPassword)}));
      EXPECT_NE(a.body, kGateBody);
      EXPECT_EQ(a.status, route.gate == Gate::Session ? 302 : 200);
    }
  }
  EXPECT_GE(checked, 30u);
}

TEST_P(GateOverScheme, LoginSessionOpensThePages) {
  auto s = start();
  auto login = http_request("POST", s->url("/api/auth/login"),
                            std::string(R"({"password":")") + kPassword + "\"}", options(*s));
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  const std::string cookie = login.headers["set-cookie"];
  ASSERT_EQ(cookie.rfind("pellmar_session=", 0), 0u) << cookie;
  EXPECT_EQ(cookie.find("; Secure") != std::string::npos, https()) << cookie;
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(http_request("GET", s->url("/"), "", options(*s, {"Cookie: " + pair})).status, 200);
  EXPECT_EQ(
      http_request("GET", s->url("/api/debug/errors"), "", options(*s, {"Cookie: " + pair})).status,
      200);
}

INSTANTIATE_TEST_SUITE_P(Schemes, GateOverScheme, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace quellor::testing
