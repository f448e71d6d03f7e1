// JSON documents: insertion-ordered objects, ASCII-escaped output with invalid UTF-8 replaced.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quellor {

using Json = nlohmann::ordered_json;

// Serializes `value` compactly; non-ASCII characters become \u escapes and invalid UTF-8
// sequences in strings become U+FFFD. Never throws on string content.
std::string dump_json(const Json& value);

// Serializes `value` on one line with ", " between members and ": " after keys (the layout of
// event payloads); escaping as dump_json.
std::string dump_json_spaced(const Json& value);

}  // namespace quellor
