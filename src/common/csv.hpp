// The one CSV dialect of the server: comma separator, CRLF line ends, a field quoted with double
// quotes only when it holds a comma, a double quote, CR or LF (inner quotes doubled), null as an
// empty field. Numbers are written as the API prints them (doubles with Python's repr rules).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quellor::csv {

inline constexpr std::string_view kLineEnd = "\r\n";

// Appends one field (quoted when needed). No separator is written.
void append_field(std::string& out, std::string_view text);
// Appends a double as the API prints it (py_float_repr).
void append_double(std::string& out, double v);
// Appends a JSON value: null empty, booleans "True"/"False", numbers as above, strings as a field,
// arrays and objects as their compact JSON text in a field.
void append_json_value(std::string& out, const Json& value);

// Appends a whole line of text fields, separated by commas and ended with CRLF.
void append_row(std::string& out, std::initializer_list<std::string_view> fields);

}  // namespace quellor::csv
