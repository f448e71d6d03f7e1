// WebAuthManager: credentials of a request, the session operations and the cookie texts.
#include "server/auth/web_auth_manager.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cmath>

#include "common/text.hpp"

namespace quellor::server::auth {

namespace {

// Compares two byte strings in time that depends on their lengths only.
bool equal_constant_time(std::string_view a, std::string_view b) {
  // The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Walks the Cookie header piece by piece at each semicolon and returns the value of the first
// piece with the session cookie's name; later duplicates are not looked at. Name and value are
// trimmed, so the space that usually follows a semicolon does no harm.
std::optional<std::string> session_token_of(const http::Request& req) {
  auto header = req.header("Cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    // Moves past the semicolon before the piece is examined, so the continue statements below
    // cannot loop on the same piece. Without a semicolon the rest becomes empty and this is the
    // last round.
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_view(part.substr(0, eq)) != WebAuthManager::COOKIE_NAME) continue;
    std::string_view value = trim_view(part.substr(eq + 1));
    // Needs two characters so that a lone quote is not taken as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// The first non-empty source wins: the two dedicated headers in this order, then a bearer token.
// An empty dedicated header falls through to the next source.
std::optional<std::string> header_credential_of(const http::Request& req) {
  for (const char* name : {"X-Login-Password", "X-API-Key"}) {
    auto value = req.header(name);
    if (value && !value->empty()) return value;
  }
  auto authorization = req.header("Authorization");
  // Seven is the length of the scheme name plus its space, matched in any letter case. "Bearer
  // abc" gives "abc" after trimming, while a scheme followed by spaces alone gives no credential.
  if (authorization && authorization->size() >= 7 &&
      to_lower(authorization->substr(0, 7)) == "bearer ") {
    std::string candidate = trim(authorization->substr(7));
    if (!candidate.empty()) return candidate;
  }
  return std::nullopt;
}

// An empty password after trimming leaves guard_ null, the state the other methods read as login
// being switched off. The session table, throttle and cache are built in either case and share the
// injected clock.
WebAuthManager::WebAuthManager(WebAuthOptions options)
    : username_(trim(options.login_user)), allow_public_ingest_(options.allow_public_ingest) {
  std::string password = trim(options.login_password);
  // Wipes the by-value copy at once, before anything below can throw; the trimmed copy is wiped on
  // both the normal and the throwing path.
  OPENSSL_cleanse(options.login_password.data(), options.login_password.size());
  if (!password.empty()) {
    try {
      guard_ = std::make_unique<PasswordGuard>(password, "Website login password");
    } catch (...) {
      OPENSSL_cleanse(password.data(), password.size());
      throw;
    }
  }
  OPENSSL_cleanse(password.data(), password.size());
  sessions_ = std::make_unique<SessionTable>(options.session_ttl_sec, options.max_sessions,
                                             options.clock);
  throttle_ = std::make_unique<LoginThrottle>(options.throttle, options.clock);
  verified_ = std::make_unique<VerifiedCredentials>(options.verified_capacity,
                                                    options.verified_ttl_sec, options.clock);
}

bool WebAuthManager::verify_credentials(std::string_view password,
                                        std::string_view username) const {
  if (!guard_) return true;
  bool user_ok = true;
  // The result is kept rather than returned, so a wrong user name still costs the full derivation
  // and response time does not show which part was wrong.
  if (username_required()) user_ok = equal_constant_time(trim_view(username), username_);
  const bool password_ok = guard_->verify(password);
  return user_ok && password_ok;
}

bool WebAuthManager::verify_api_password(std::string_view candidate) const {
  return !guard_ || guard_->verify(candidate);
}

// Tries the cheap proofs first: a session, then a header candidate found in the cache, and only
// then a throttled key derivation. A session or cache hit takes no token, so a node that sends its
// password with each request is not slowed by the throttle.
AuthDecision WebAuthManager::authenticate(const http::Request& req, bool allow_api_header) const {
  using Outcome = AuthDecision::Outcome;
  if (!guard_) return {Outcome::Authenticated};
  // A successful lookup also extends the session, so calling this method counts as use.
  if (sessions_->validate(session_token_of(req).value_or(""))) return {Outcome::Authenticated};
  if (!allow_api_header) return {Outcome::Refused};
  const auto candidate = header_credential_of(req);
  if (!candidate) return {Outcome::Refused};
  if (verified_->contains(*candidate)) return {Outcome::Authenticated};
  // The token must be reserved before the derivation; otherwise parallel requests from one address
  // could all start derivations before any failure was counted.
  auto attempt = throttle_->begin(req.client_ip);
  if (!attempt.allowed()) return {Outcome::Throttled, attempt.retry_after_sec()};
  // Returning here destroys the attempt without succeeded(), which is what records the failure.
  if (!guard_->verify(std::string_view(*candidate))) return {Outcome::Refused};
  attempt.succeeded();
  verified_->insert(*candidate);
  return {Outcome::Authenticated};
}

bool WebAuthManager::is_authenticated(const http::Request& req, bool allow_api_header) const {
  return authenticate(req, allow_api_header).ok();
}

// Picks the first non-empty name: the trimmed argument, the configured user, then a fixed
// fallback, so a session record has a user even when none is configured.
std::string WebAuthManager::create_session(const std::string& user) const {
  std::string who = trim(user);
  if (who.empty()) who = username_;
  if (who.empty()) who = "operator";
  return sessions_->create(who);
}

std::optional<SessionRecord> WebAuthManager::validate_session(
    const std::optional<std::string>& token) const {
  // With no guard this made-up record stands for any visitor; it is not stored, and its zero
  // expiry is not checked.
  if (!guard_) return SessionRecord{"open", 0.0, ""};
  if (!token) return std::nullopt;
  return sessions_->validate(*token);
}

void WebAuthManager::invalidate_session(const std::optional<std::string>& token) const {
  if (token) sessions_->invalidate(*token);
}

std::size_t WebAuthManager::active_session_count() const { return sessions_->active_count(); }

// Max-Age takes whole seconds, so the fraction is cut off: a lifetime of 90.7 seconds is sent as
// 90, and the browser does not keep the cookie longer than the table's lifetime.
std::string WebAuthManager::session_cookie(const std::string& token, bool https) const {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age={}{}", COOKIE_NAME, token,
                     static_cast<long long>(std::trunc(sessions_->ttl_sec())),
                     https ? "; Secure" : "");
}

// A Max-Age of 0 makes the browser drop the cookie. The path must equal the one in
// session_cookie(), since browsers treat the same name under another path as a different cookie.
std::string WebAuthManager::clearing_cookie(bool https) {
  return fmt::format("{}=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0{}", COOKIE_NAME,
                     https ? "; Secure" : "");
}

}  // namespace quellor::server::auth
