// The website login: the login password's guard, the optional user name, the session table, the
// credentials a request carries (session cookie, credential headers) and the per-address throttle
// of failed checks. It is the AuthGate that the request layer consults on gated routes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/login_throttle.hpp"
#include "server/auth/password_guard.hpp"
#include "server/auth/session_table.hpp"
#include "server/auth/verified_credentials.hpp"
#include "server/auth_gate.hpp"

namespace quellor::server::auth {

struct WebAuthOptions {
  std::string login_password;  // as configured; the login is off when it is blank
  std::string login_user;      // as configured; trimmed, empty means no user name is required
  double session_ttl_sec = 43200.0;
  bool allow_public_ingest = false;
  std::size_t max_sessions = 500;
  ThrottleLimits throttle;
  std::size_t verified_capacity = 4;  // credential-header candidates remembered after verifying
  double verified_ttl_sec = 30.0;     // 0 disables that memory
  MonotonicClock clock;               // null: steady_seconds()
};

// The value of the cookie `pellmar_session` in the request's Cookie header; nullopt when the
// header is absent, unparsable or lacks that cookie.
std::optional<std::string> session_token_of(const http::Request& req);

// The one credential-header candidate of a request: the first non-empty of X-Login-Password and
// X-API-Key, else the trimmed rest of an Authorization header starting "bearer " in any case;
// nullopt when none is non-empty.
std::optional<std::string> header_credential_of(const http::Request& req);

class WebAuthManager : public AuthGate {
 public:
  static constexpr const char* COOKIE_NAME = "pellmar_session";

  // Builds the login password's guard ("Website login password") when the login is on. Throws
  // std::invalid_argument with the guard's message for a password that is too short, and
  // std::runtime_error when the secure random source fails.
  explicit WebAuthManager(WebAuthOptions options);

  bool enabled() const override { return guard_ != nullptr; }
  bool allow_public_ingest() const override { return allow_public_ingest_; }
  bool is_authenticated(const http::Request& req, bool allow_api_header) const override;
  // Session cookie first (no throttle: it costs one lookup); then, when allowed, the credential
  // header: a candidate that verified recently is accepted at once, otherwise the client's
  // address must have an attempt left before the key derivation runs.
  AuthDecision authenticate(const http::Request& req, bool allow_api_header) const override;

  const std::string& username() const { return username_; }
  bool username_required() const { return !username_.empty(); }
  double session_ttl_sec() const { return sessions_->ttl_sec(); }

  // True when the login is off. Otherwise the trimmed `username` must equal the configured one
  // (constant-time over the bytes) and the untrimmed `password` must verify. The derivation runs
  // whether or not the user name matched, so the answer time does not tell which was wrong.
  bool verify_credentials(std::string_view password, std::string_view username) const;
  // True when the login is off; otherwise the guard's verdict on `candidate`.
  bool verify_api_password(std::string_view candidate) const;

  // A new session for `user` (else the configured user name, else "operator"); returns its token.
  std::string create_session(const std::string& user) const;
  // {"user": "open"} when the login is off; the live session's record (expiry slid) or nullopt.
  std::optional<SessionRecord> validate_session(const std::optional<std::string>& token) const;
  void invalidate_session(const std::optional<std::string>& token) const;
  std::size_t active_session_count() const;

  // Set-Cookie values: the session cookie, and the one that clears it.
  std::string session_cookie(const std::string& token, bool https) const;
  static std::string clearing_cookie(bool https);

  // The throttle shared by the login route and the credential headers.
  LoginThrottle& throttle() const { return *throttle_; }

 private:
  std::unique_ptr<PasswordGuard> guard_;  // null: the login is off
  std::string username_;
  bool allow_public_ingest_;
  std::unique_ptr<SessionTable> sessions_;
  std::unique_ptr<LoginThrottle> throttle_;
  std::unique_ptr<VerifiedCredentials> verified_;
};

}  // namespace quellor::server::auth
