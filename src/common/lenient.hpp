// Lenient readers for values that arrive from nodes, routes and database rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace quellor {

// Reads a number leniently: null or "" -> `def`; texts are trimmed, lower-cased, stripped of
// "mhz", "khz", "dbm" and "db" (each in one left-to-right pass, in that order), trimmed again
// and parsed as a plain decimal number; JSON numbers as they are; true/false as 1/0; objects,
// arrays, failures and non-finite results -> `def`. Never throws.
std::optional<double> safe_float(const Json& value, std::optional<double> def = std::nullopt);

// The text branch of safe_float: `text` read as safe_float reads a JSON string.
std::optional<double> safe_float_text(std::string_view text,
                                      std::optional<double> def = std::nullopt);

// Reads an integer: like safe_float but texts are parsed without removing units, and the number
// is rounded to the nearest integer with halves to even (2.5 -> 2, 3.5 -> 4). JSON integers are
// taken exactly. Numbers beyond the int64 range saturate at its ends. Never throws.
std::optional<std::int64_t> safe_int(const Json& value,
                                     std::optional<std::int64_t> def = std::nullopt);

// The text branch of safe_int: `text` read as safe_int reads a JSON string.
std::optional<std::int64_t> safe_int_text(std::string_view text,
                                          std::optional<std::int64_t> def = std::nullopt);

// Rounds a finite double to the nearest int64, halves to even, saturating at the int64 range.
std::int64_t round_half_even_saturating(double v);

// A value counts as true unless it is false, 0, "", null, an empty array or an empty object.
bool counts_as_true(const Json& value);

// Plain decimal text: optional sign, digits, optional fraction, optional exponent. Nothing else
// is accepted (no white space, no "inf"/"nan"). Overflow reads as an infinity, underflow as 0.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace quellor
