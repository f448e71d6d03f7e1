// Null-tolerant readers of database row columns.
#include "storage/row_readers.hpp"

#include <cmath>

#include "common/lenient.hpp"

namespace quellor {

// Turns database cells into numbers, with the caller's fallback for a missing, NULL or non-finite
// one. The row_ functions look the column up and pass the resulting pointer to the value_
// functions, so an absent column takes the same path as a NULL. Those branch on the stored type
// and leave text to the lenient parsers.
std::optional<double> value_float(const storage::Value* v, std::optional<double> fallback) {
  if (v == nullptr || v->is_null()) return fallback;
  if (v->is_int()) return static_cast<double>(v->int_value());
  if (v->is_double()) {
    const double d = v->double_value();
    return std::isfinite(d) ? std::optional<double>(d) : fallback;
  }
  return safe_float_text(v->text(), fallback);
}

double value_float(const storage::Value* v, double fallback) {
  return *value_float(v, std::optional<double>(fallback));
}

std::int64_t value_int(const storage::Value* v, std::int64_t fallback) {
  if (v == nullptr || v->is_null()) return fallback;
  if (v->is_int()) return v->int_value();
  if (v->is_double()) {
    const double d = v->double_value();
    // NaN and infinity have no integer form and give the fallback; 2.5 reads as 2 and 3.5 as 4.
    return std::isfinite(d) ? round_half_even_saturating(d) : fallback;
  }
  return *safe_int_text(v->text(), fallback);
}

std::optional<double> row_float(const storage::Row& row, std::string_view key,
                                std::optional<double> fallback) {
  return value_float(row.find(key), fallback);
}

double row_float(const storage::Row& row, std::string_view key, double fallback) {
  return value_float(row.find(key), fallback);
}

std::int64_t row_int(const storage::Row& row, std::string_view key, std::int64_t fallback) {
  return value_int(row.find(key), fallback);
}

}  // namespace quellor
