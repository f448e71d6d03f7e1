// Number formats of the benchmark reports.
#pragma once

#include <cstdint>
#include <string>

namespace quellor::bench {

// 1234567 -> "1,234,567" (rounded to the nearest whole number).
std::string grouped(double value);
// Bytes as MiB with one decimal: "50.0 MiB".
std::string mib(std::int64_t bytes);

}  // namespace quellor::bench
