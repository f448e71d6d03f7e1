#include "common/rounding.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quellor {

double round_to(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value correctly, ties to even: the same result as
  // decimal rounding of the stored number.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  double r = std::strtod(buf, nullptr);
  return r == 0.0 ? 0.0 * (x < 0 ? -1.0 : 1.0) : r;
}

}  // namespace quellor
