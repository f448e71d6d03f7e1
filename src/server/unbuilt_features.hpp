// Start-up refusal of settings whose protection this build does not give yet: the website login.
// Serving such a configuration would announce a protection (a password) while every route stays
// open, so start-up stops instead. The check goes away with the feature it stands in for.
#pragma once

#include "server/config.hpp"

namespace quellor::server {

// Throws StartupError when `config` enables the website login (a login password that is not
// blank, from the command line or the environment). A blank login password passes.
void refuse_unbuilt_features(const ServerConfig& config);

}  // namespace quellor::server
