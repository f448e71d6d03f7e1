// Web pages built into the executable (generated from web/ at build time).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quellor::web {

// File name → content of every embedded page.
const std::map<std::string, std::string_view>& assets();

}  // namespace quellor::web
