// Appending JSON tokens to a text buffer without building documents: the row serializer of the
// large streams. Output matches dump_json: compact, ASCII-escaped, invalid UTF-8 replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quellor {

// A JSON string literal of `s`: quotes, escapes, \uXXXX for non-ASCII (surrogate pairs above
// U+FFFF), U+FFFD for invalid UTF-8.
void append_json_string(std::string& out, std::string_view s);
// Shortest round-trip digits; integral values keep a ".0"; NaN and infinities become null.
void append_json_double(std::string& out, double v);
void append_json_int(std::string& out, std::int64_t v);

}  // namespace quellor
