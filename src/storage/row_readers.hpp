// Null-tolerant readers of database row columns, read with the lenient number rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/value.hpp"

namespace quellor {

// The column `key` of `row` read like safe_float (numbers as they are, texts leniently with
// units removed); `fallback` when the column is absent, NULL, unreadable or not finite.
double row_float(const storage::Row& row, std::string_view key, double fallback);
std::optional<double> row_float(const storage::Row& row, std::string_view key,
                                std::optional<double> fallback);

// The column `key` of `row` read like safe_int (integers exactly, doubles and texts rounded half
// to even); `fallback` when the column is absent, NULL or unreadable.
std::int64_t row_int(const storage::Row& row, std::string_view key, std::int64_t fallback = 0);

// The same reads of one value already looked up (nullptr reads as absent), for callers that
// address columns by position on hot paths.
std::optional<double> value_float(const storage::Value* v, std::optional<double> fallback);
double value_float(const storage::Value* v, double fallback);
std::int64_t value_int(const storage::Value* v, std::int64_t fallback = 0);

}  // namespace quellor
