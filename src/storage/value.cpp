// Values and rows.
#include "storage/value.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace quellor::storage {

std::optional<double> Value::as_double() const {
  if (is_int()) return static_cast<double>(int_value());
  if (is_double()) return double_value();
  if (is_text()) {
    const std::string& s = text();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be a number: "12abc" stops at 'a' and gives nullopt.
    if (end == s.c_str() || *end != '\0') return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_int() const {
  if (is_int()) return int_value();
  auto d = as_double();
  // The cast below is defined only within the 64-bit range, and 9.2e18 lies just under 2^63. It
  // cuts toward zero, so the text "-2.7" gives -2. Stored integers returned above, so large ones
  // lose no digits through double.
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

std::string Value::debug_string() const {
  if (is_null()) return "NULL";
  if (is_int()) return fmt::format("{}", int_value());
  if (is_double()) return fmt::format("{}", double_value());
  return "'" + text() + "'";
}

const Value* Row::find(std::string_view name) const {
  if (!columns_) return nullptr;
  // With duplicate column names the first one wins.
  for (std::size_t i = 0; i < values_.size() && i < columns_->size(); ++i) {
    if ((*columns_)[i] == name) return &values_[i];
  }
  return nullptr;
}

const Value& Row::get(std::string_view name) const {
  // Static, so that the reference returned for a missing column outlives the call.
  static const Value kNull;
  const Value* v = find(name);
  return v ? *v : kNull;
}

const Value& Row::at(std::string_view name) const {
  const Value* v = find(name);
  if (!v) throw std::out_of_range("no column named " + std::string(name) + " in row");
  return *v;
}

}  // namespace quellor::storage
