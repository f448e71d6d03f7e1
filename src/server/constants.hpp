// Constants of the server process: product name and version, listening defaults, HTTP limits.
// The constants every layer shares live in common/constants.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/constants.hpp"

namespace quellor {

inline constexpr std::string_view SERVER_VERSION = "QuellorServer_v2.8";
inline constexpr std::string_view PRODUCT_TITLE = "Quellor-Server V2.8";
inline constexpr std::string_view DEFAULT_PROG = "Quellor-Server";
inline constexpr std::string_view DEFAULT_HOST = "0.0.0.0";
inline constexpr int DEFAULT_PORT = 8080;
inline constexpr std::string_view DEFAULT_DB = "quellor_server.db";
inline constexpr double DEFAULT_SESSION_TTL_SEC = 43200.0;

// Request bodies larger than this are refused before they are read.
inline constexpr std::int64_t MAX_REQUEST_BODY_BYTES = 50LL * 1024 * 1024;
// Capacity of the ring of recent request errors.
inline constexpr std::size_t ERROR_RING_CAPACITY = 100;

}  // namespace quellor
