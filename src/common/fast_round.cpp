// Fast decimal rounding with an exact fallback.
#include "common/fast_round.hpp"

#include <cassert>
#include <cmath>

#include "common/rounding.hpp"

namespace quellor {

double round_to_fast(double x, int ndigits) {
  assert(ndigits >= 0 && ndigits <= 15);
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double p = kPow10[ndigits];
  const double y = x * p;  // within |y| * 2^-53 of the exact product
  if (std::fabs(y) < 1e15) {
    const double r = std::nearbyint(y);
    // y - r is exact (Sterbenz); the margin covers the product's rounding error twice over.
    if (0.5 - std::fabs(y - r) > std::fabs(y) * 0x1p-51) {
      // r and p are exact integers below 2^53, so one correctly rounded division gives the
      // double nearest to the decimal r / 10^n, as the text round trip does.
      return r / p;
    }
  }
  return round_to(x, ndigits);
}

}  // namespace quellor
