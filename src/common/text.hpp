// Small text helpers: trimming, case folding, URL decoding, UTF-8 repair, Python-style floats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellor {

// Trims ASCII white space (space, \t, \n, \r, \f, \v) from both ends.
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
// ASCII upper case (status words, task types, backend names).
std::string to_upper(std::string_view s);
bool contains_ci(std::string_view haystack, std::string_view needle);

// Percent-decodes `s`; with `plus_as_space` a '+' stands for a space. Malformed escapes are
// kept as they are. Invalid UTF-8 in the result is replaced with U+FFFD.
std::string url_decode(std::string_view s, bool plus_as_space);

// Returns `s` with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal bad prefix).
std::string repair_utf8(std::string_view s);
// Whether `s` is valid UTF-8 (then repair_utf8 would return it unchanged).
bool is_valid_utf8(std::string_view s);

// Number of Unicode code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view s);

// Formats a double the way Python's repr(float) does: shortest round-trip digits, ".0" on
// integral values, exponent form below 1e-4 and from 1e16 ("1e-05", "1e+16"), "inf", "nan".
std::string py_float_repr(double v);

// Strict readers for command-line and environment numbers (Python int()/float() rules:
// surrounding white space allowed, optional sign; float also takes inf/nan and exponents).
std::optional<long long> parse_int_strict(std::string_view s);
std::optional<double> parse_float_strict(std::string_view s);

}  // namespace quellor
