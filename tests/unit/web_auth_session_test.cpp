#include <gtest/gtest.h>

#include <chrono>

#include <optional>
#include <string>
#include <vector>

#include "server/auth/web_auth_manager.hpp"
#include "server/http/request.hpp"

namespace {

using quellor::server::AuthDecision;
using quellor::server::auth::header_credential_of;
using quellor::server::auth::session_token_of;
using quellor::server::auth::WebAuthManager;
using quellor::server::auth::WebAuthOptions;
using quellor::server::http::Request;

Request with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = "GET";
  r.path = "/api/signals";
  r.client_ip = "127.0.0.1";
  r.headers = std::move(headers);
  return r;
}

WebAuthManager make_manager(const std::string& password, const std::string& user = "",
                            double ttl = 43200.0) {
  WebAuthOptions o;
  o.login_password = password;
  o.login_user = user;
  o.session_ttl_sec = ttl;
  return WebAuthManager(o);
}

TEST(WebAuthRequest, SessionTokenFromTheCookieHeader) {
  const struct {
    std::optional<std::string> cookie;
    std::optional<std::string> token;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"pellmar_session=abc", "abc"},
      {"theme=dark; pellmar_session=abc; other=1", "abc"},
      {"  pellmar_session = \"abc\" ", "abc"},
      {"pellmar_session=", ""},
      {"xpellmar_session=abc; pellmar_sessionx=def", std::nullopt},
      {"garbage without pairs", std::nullopt},
      {"PELLMAR_SESSION=abc", std::nullopt},  // cookie names are case-sensitive
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.cookie) h.emplace_back("Cookie", *c.cookie);
    EXPECT_EQ(session_token_of(with_headers(h)), c.token) << c.cookie.value_or("<absent>");
  }
}

TEST(WebAuthRequest, OneHeaderCandidateIsTaken) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> candidate;
  } cases[] = {
      {{}, std::nullopt},
      {{{"X-Login-Password", "pw1"}}, "pw1"},
      {{{"x-api-key", "key"}}, "key"},
      {{{"X-Login-Password", "wrong"}, {"X-API-Key", "right"}}, "wrong"},
      {{{"X-Login-Password", ""}, {"X-API-Key", "right"}}, "right"},
      {{{"X-API-Key", "key"}, {"Authorization", "Bearer other"}}, "key"},
      {{{"Authorization", "Bearer  tok "}}, "tok"},
      {{{"Authorization", "BEARER tok"}}, "tok"},
      {{{"Authorization", "bearer tok"}}, "tok"},
      {{{"Authorization", "Bearer "}}, std::nullopt},
      {{{"Authorization", "Basic dXNlcjpwdw=="}}, std::nullopt},
      {{{"Authorization", "Bearertok"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_credential_of(with_headers(c.headers)), c.candidate)
        << (c.headers.empty() ? "<none>" : c.headers[0].first + ": " + c.headers[0].second);
  }
}

TEST(WebAuthManager, PasswordIsTrimmedOnceAndCandidatesAreNot) {
  const WebAuthManager m = make_manager("  s3cret-pw\t");
  EXPECT_TRUE(m.enabled());
  EXPECT_FALSE(m.username_required());
  EXPECT_TRUE(m.verify_api_password("s3cret-pw"));
  EXPECT_FALSE(m.verify_api_password("s3cret-pw "));
  EXPECT_FALSE(m.verify_api_password("  s3cret-pw\t"));
  EXPECT_FALSE(m.verify_api_password(""));
  EXPECT_TRUE(m.verify_credentials("s3cret-pw", ""));
  EXPECT_TRUE(m.verify_credentials("s3cret-pw", "anyone"));  // no user name configured
}

TEST(WebAuthManager, RequiredUserNameIsTrimmedAndCaseSensitive) {
  const WebAuthManager m = make_manager("s3cret-pw", " Admin ");
  EXPECT_TRUE(m.username_required());
  EXPECT_EQ(m.username(), "Admin");
  const struct {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"Admin", "s3cret-pw", true},  {" Admin  ", "s3cret-pw", true},
      {"admin", "s3cret-pw", false}, {"", "s3cret-pw", false},
      {"Admin", "wrong-pw", false},  {"Admin", " s3cret-pw", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.verify_credentials(c.password, c.user), c.ok) << c.user << "/" << c.password;
  }
  EXPECT_TRUE(m.verify_api_password("s3cret-pw"));  // headers carry no user name
}

TEST(WebAuthManager, TooShortPasswordStopsWithTheGuardsMessage) {
  try {
    make_manager(" abc ");
    ADD_FAILURE() << "accepted a 3-character password";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Website login password must be at least 4 characters long.");
  }
}

TEST(WebAuthManager, LoginOffLetsEverythingThrough) {
  const WebAuthManager m = make_manager("   ");
  EXPECT_FALSE(m.enabled());
  EXPECT_TRUE(m.verify_credentials("", ""));
  EXPECT_TRUE(m.verify_api_password("anything"));
  EXPECT_TRUE(m.is_authenticated(with_headers({}), false));
  auto open = m.validate_session(std::nullopt);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->user, "open");
}

TEST(WebAuthManager, SessionUserAndCookieTexts) {
  const WebAuthManager named = make_manager("s3cret-pw", "Admin", 10.0);
  const WebAuthManager anonymous = make_manager("s3cret-pw");
  EXPECT_EQ(named.validate_session(named.create_session(""))->user, "Admin");
  EXPECT_EQ(named.validate_session(named.create_session(" bob "))->user, "bob");
  EXPECT_EQ(anonymous.validate_session(anonymous.create_session(""))->user, "operator");
  EXPECT_FALSE(named.validate_session(std::nullopt));
  EXPECT_EQ(named.active_session_count(), 2u);

  EXPECT_EQ(named.session_cookie("TOKEN", false),
            "pellmar_session=TOKEN; Path=/; HttpOnly; SameSite=Lax; Max-Age=60");
  EXPECT_EQ(named.session_cookie("TOKEN", true),
            "pellmar_session=TOKEN; Path=/; HttpOnly; SameSite=Lax; Max-Age=60; Secure");
  EXPECT_EQ(make_manager("s3cret-pw", "", 3600.9).session_cookie("T", false),
            "pellmar_session=T; Path=/; HttpOnly; SameSite=Lax; Max-Age=3600");
  EXPECT_EQ(WebAuthManager::clearing_cookie(false),
            "pellmar_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(WebAuthManager::clearing_cookie(true),
            "pellmar_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

TEST(WebAuthManager, GateChecksCookieThenTheOneHeaderCandidate) {
  const WebAuthManager m = make_manager("s3cret-pw");
  const std::string cookie = "pellmar_session=" + m.create_session("");
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool allow_header;
    bool ok;
  } cases[] = {
      {{{"Cookie", cookie}}, false, true},
      {{{"Cookie", cookie}}, true, true},
      {{{"Cookie", "pellmar_session=forged"}}, true, false},
      {{{"X-API-Key", "s3cret-pw"}}, false, false},  // pages want the cookie
      {{{"X-API-Key", "s3cret-pw"}}, true, true},
      {{{"X-Login-Password", "s3cret-pw"}}, true, true},
      {{{"Authorization", "BEARER s3cret-pw"}}, true, true},
      {{{"X-Login-Password", "wrong"}, {"X-API-Key", "s3cret-pw"}}, true, false},
      {{{"Cookie", "pellmar_session=forged"}, {"X-API-Key", "s3cret-pw"}}, true, true},
      {{}, true, false},
  };
  for (const auto& c : cases) {
    const AuthDecision d = m.authenticate(with_headers(c.headers), c.allow_header);
    EXPECT_EQ(d.ok(), c.ok) << c.headers.size() << " headers, allow=" << c.allow_header;
    if (!c.ok) {
      EXPECT_EQ(d.outcome, AuthDecision::Outcome::Refused);
    }
  }
}

TEST(WebAuthManager, FailedHeadersFromOneAddressAreThrottledBeforeDeriving) {
  WebAuthOptions o;
  o.login_password = "s3cret-pw";
  o.throttle = {3, 60.0, 100};
  const WebAuthManager m(o);
  const Request wrong = with_headers({{"X-API-Key", "wrong"}});
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.authenticate(wrong, true).outcome, AuthDecision::Outcome::Refused) << i;
  }
  const AuthDecision throttled = m.authenticate(wrong, true);
  EXPECT_EQ(throttled.outcome, AuthDecision::Outcome::Throttled);
  // One failure refills in 20 s; the derivations above (slow under sanitizers) already count.
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(throttled.retry_after_sec, 20);
  EXPECT_GE(throttled.retry_after_sec, static_cast<int>(20 - spent));
  // The right password is not derived either while the address is throttled...
  const Request right = with_headers({{"X-API-Key", "s3cret-pw"}});
  EXPECT_EQ(m.authenticate(right, true).outcome, AuthDecision::Outcome::Throttled);
  // ...but a session cookie costs no derivation and still passes, and other addresses are free.
  Request with_cookie = with_headers({{"Cookie", "pellmar_session=" + m.create_session("")}});
  EXPECT_TRUE(m.authenticate(with_cookie, true).ok());
  Request elsewhere = right;
  elsewhere.client_ip = "10.1.2.3";
  EXPECT_TRUE(m.authenticate(elsewhere, true).ok());
  // Verified once, the candidate is remembered, so the throttled address gets through with it.
  EXPECT_TRUE(m.authenticate(right, true).ok());
}

}  // namespace
