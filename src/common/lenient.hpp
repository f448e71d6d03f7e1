// Lenient readers for values that arrive from nodes, routes and database rows.
#pragma once

#include <cstdint>
#include <optional>

#include "common/json.hpp"

namespace quellor {

// Reads a number leniently: null or "" -> `def`; texts are trimmed, lower-cased, stripped of
// "mhz", "khz", "dbm" and "db" (in that order) and parsed as a plain decimal number; JSON
// numbers as they are; true/false as 1/0; objects, arrays, failures and non-finite results ->
// `def`.
std::optional<double> safe_float(const Json& value, std::optional<double> def = std::nullopt);

// Reads an integer: like safe_float but texts are parsed without removing units, and the number
// is rounded to the nearest integer with halves to even (2.5 -> 2, 3.5 -> 4).
std::optional<std::int64_t> safe_int(const Json& value,
                                     std::optional<std::int64_t> def = std::nullopt);

// A value counts as true unless it is false, 0, "", null, an empty array or an empty object.
bool counts_as_true(const Json& value);

// Plain decimal text: optional sign, digits, optional fraction, optional exponent.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace quellor
