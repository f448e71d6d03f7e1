// gzip compression of request bodies.
#pragma once

#include <string>
#include <string_view>

namespace quellor::nodesim {

// One gzip member holding `data` (zlib's default level). Throws std::runtime_error when zlib
// fails.
std::string gzip_compress(std::string_view data);

}  // namespace quellor::nodesim
