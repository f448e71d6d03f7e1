// Start-up refusal of settings whose protection this build does not give yet: the website login
// and HTTPS. Serving such a configuration would announce a protection (a password, "https://")
// while every route stays open over plain HTTP, so start-up stops instead. Each check goes away
// with the feature it stands in for.
#pragma once

#include "server/config.hpp"

namespace quellor::server {

// Throws StartupError when `config` enables the website login (a login password that is not
// blank, from the command line or the environment) or HTTPS (--https, --ssl-self-signed, or both
// --ssl-cert and --ssl-key). A blank login password and a certificate without a key pass.
void refuse_unbuilt_features(const ServerConfig& config);

}  // namespace quellor::server
