// Database values written in the server's CSV dialect.
#pragma once

#include <string>

#include "common/csv.hpp"
#include "storage/value.hpp"

namespace quellor::csv {

// Appends a database value: NULL empty, integers in decimal, doubles as py_float_repr, text as a
// field.
void append_value(std::string& out, const storage::Value& value);

}  // namespace quellor::csv
