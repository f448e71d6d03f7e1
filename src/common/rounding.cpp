#include "common/rounding.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quellor {

double round_to_exact(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value correctly, ties to even: the same result as
  // decimal rounding of the stored number.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  double r = std::strtod(buf, nullptr);
  return r == 0.0 ? 0.0 * (x < 0 ? -1.0 : 1.0) : r;
}

double round_to(double x, int ndigits) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (ndigits >= 0 && ndigits <= 15 && std::isfinite(x)) {
    const double p = kPow10[ndigits];
    const double y = x * p;  // within |y| * 2^-53 of the exact product
    if (std::fabs(y) < 1e15) {
      const double r = std::nearbyint(y);
      // y - r is exact (Sterbenz); the margin covers the product's rounding error twice over,
      // so the nearest integer of the exact product is r and no tie is possible.
      if (0.5 - std::fabs(y - r) > std::fabs(y) * 0x1p-51) {
        // r and p are exact integers below 2^53: one correctly rounded division gives the
        // double nearest to the decimal r / 10^n, as the text round trip does.
        double q = r / p;
        return q == 0.0 ? 0.0 * (x < 0 ? -1.0 : 1.0) : q;
      }
    }
  }
  return round_to_exact(x, ndigits);
}

}  // namespace quellor
