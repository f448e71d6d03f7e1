// Route group of the website login: GET /login, GET /api/auth/status, POST /api/auth/login and
// POST /api/auth/logout. All four are public; the login manager is the context's `web_auth`.
#pragma once

#include <string>

#include "server/http/router.hpp"

namespace quellor::server {

void register_auth_routes(http::Router& router);

// The login page: the embedded template with its user-name marker replaced by the user-name
// field when `username_required`, else by nothing.
std::string render_login_html(bool username_required);

}  // namespace quellor::server
