// What the request layer asks of the login manager when the website login is enabled.
#pragma once

#include "server/http/request.hpp"

namespace quellor::server {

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
};

}  // namespace quellor::server
