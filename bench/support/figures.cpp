/*
 * Turns numbers into report text: whole numbers with thousands separators, and byte counts in MiB.
 */
#include "support/figures.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quellor::bench {

std::string grouped(double value) {
  const auto n = static_cast<long long>(std::llround(value));
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left divide by three: 1234567 gets one at i = 1 and i = 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string mib(std::int64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace quellor::bench
