// Text fields of client payloads: how a JSON value becomes text, trimming and length limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/short_text.hpp"

namespace quellor::ingest {

// The text of a value that counts as true: a string as it is, an integer in decimal, a double
// in its shortest round-trip form ("433.92", "1e+16"), true as "true". Values that do not count
// as true (null, false, 0, "") and objects and arrays, which are no text, give `def`. The result
// is then trimmed of white space. `value` may be nullptr (the key was absent).
std::string text_or(const Json* value, std::string_view def);

// The first `max_chars` Unicode code points of the UTF-8 text `s` (all of a shorter text).
std::string_view first_chars(std::string_view s, std::size_t max_chars);

// Shortens `s` to its first `max_chars` Unicode code points (UTF-8); shorter texts are kept.
// Texts bound for a column of limited width are cut with its width from text_widths.hpp.
void cut_to_chars(std::string& s, std::size_t max_chars);
void cut_to_chars(ShortText& s, std::size_t max_chars);

// Upper-cases ASCII letters in place.
void upper_ascii(std::string& s);

}  // namespace quellor::ingest
