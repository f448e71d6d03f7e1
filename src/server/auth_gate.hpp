// What the request layer asks of the login manager when the website login is enabled.
#pragma once

#include "server/http/request.hpp"

namespace quellor::server {

// The outcome of a credential check: accepted, refused (401 or the login redirect), or refused
// because the client's address failed too often (429 with Retry-After, no key derivation ran).
struct AuthDecision {
  enum class Outcome { Authenticated, Refused, Throttled };
  Outcome outcome = Outcome::Refused;
  int retry_after_sec = 0;  // for Throttled

  bool ok() const { return outcome == Outcome::Authenticated; }
};

class AuthGate {
 public:
  virtual ~AuthGate() = default;
  // The website login is on.
  virtual bool enabled() const = 0;
  // Unauthenticated POST /api/ingest and minimal GET /api/health are allowed.
  virtual bool allow_public_ingest() const = 0;
  // The request carries a valid session cookie or, with `allow_api_header`, a valid credential
  // header.
  virtual bool is_authenticated(const http::Request& req, bool allow_api_header) const = 0;
  // Like is_authenticated, telling a throttled client apart from a refused one. The default
  // never throttles.
  virtual AuthDecision authenticate(const http::Request& req, bool allow_api_header) const {
    return AuthDecision{is_authenticated(req, allow_api_header)
                            ? AuthDecision::Outcome::Authenticated
                            : AuthDecision::Outcome::Refused};
  }
};

}  // namespace quellor::server
