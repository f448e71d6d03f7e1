#include "server/unbuilt_features.hpp"

namespace quellor::server {

void refuse_unbuilt_features(const ServerConfig& config) {
  if (config.login_enabled()) {
    throw StartupError(
        "Website login is not available in this build: refusing to start with a login password "
        "(--login-password, QUELLOR_LOGIN_PASSWORD or PELLMAR_LOGIN_PASSWORD), because every "
        "route would stay open. Remove the login password to serve without login.");
  }
}

}  // namespace quellor::server
