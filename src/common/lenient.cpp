#include "common/lenient.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "common/text.hpp"

namespace quellor {

std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::size_t start = i;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    std::size_t ed = e;
    while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
    if (e == ed) return std::nullopt;
    i = e;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  std::string_view body = s.substr(start);
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    v = HUGE_VAL;  // overflow reads as infinite, which callers treat as not finite
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

namespace {
void erase_all(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what)) s.erase(pos, what.size());
}

std::optional<double> number_of(const Json& value, bool strip_units) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string text = to_lower(trim(value.get_ref<const std::string&>()));
    if (strip_units) {
      for (std::string_view unit : {"mhz", "khz", "dbm", "db"}) erase_all(text, unit);
      text = trim(text);
    }
    if (text.empty()) return std::nullopt;
    return parse_decimal(text);
  }
  return std::nullopt;
}
}  // namespace

std::optional<double> safe_float(const Json& value, std::optional<double> def) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return def;
  }
  auto v = number_of(value, true);
  if (!v || !std::isfinite(*v)) return def;
  return v;
}

std::optional<std::int64_t> safe_int(const Json& value, std::optional<std::int64_t> def) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return def;
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  auto v = number_of(value, false);
  if (!v || !std::isfinite(*v)) return def;
  double r = std::nearbyint(*v);  // default rounding mode: halves to even
  if (r >= 9.2e18 || r <= -9.2e18) return def;
  return static_cast<std::int64_t>(r);
}

bool counts_as_true(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace quellor
