// The fast decimal rounding agrees with the exact text-based rounding everywhere.
#include "common/fast_round.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "common/rounding.hpp"

namespace quellor {
namespace {

// Bitwise equality, so that -0.0 and 0.0 differ and NaN equals NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FastRoundTest, KnownCases) {
  struct Case {
    double x;
    int n;
    double want;
  };
  const Case cases[] = {
      {0.125, 2, 0.12},     {0.375, 2, 0.38},  {2.675, 2, 2.67},  // 2.675 is 2.67499...
      {0.5, 0, 0.0},        {1.5, 0, 2.0},     {2.5, 0, 2.0},
      {-0.125, 2, -0.12},   {-0.001, 2, -0.0}, {433.9212345678, 6, 433.921235},
      {-61.456, 2, -61.46}, {1e20, 2, 1e20},   {1e-20, 4, 0.0},
  };
  for (const auto& tc : cases) {
    EXPECT_TRUE(same_bits(round_to_fast(tc.x, tc.n), tc.want)) << tc.x << " n=" << tc.n;
  }
  EXPECT_TRUE(std::isnan(round_to_fast(NAN, 2)));
  EXPECT_EQ(round_to_fast(INFINITY, 2), INFINITY);
}

// Random values of every magnitude, and decimal near-ties (k/2 * 10^-n plus a few ulps), match
// round_to bit for bit.
TEST(FastRoundTest, AgreesWithExactRounding) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 18);
  std::uniform_int_distribution<long long> halves(-2'000'000'000LL, 2'000'000'000LL);
  std::uniform_int_distribution<int> ulps(-3, 3);
  for (int i = 0; i < 200000; ++i) {
    const int n = i % 16;
    double x = mantissa(rng) * std::pow(10.0, exponent(rng));
    if (i % 2 == 0) {
      x = (static_cast<double>(halves(rng)) + 0.5) / std::pow(10.0, n);
      for (int u = ulps(rng); u != 0; u += u > 0 ? -1 : 1) {
        x = std::nextafter(x, u > 0 ? INFINITY : -INFINITY);
      }
    }
    ASSERT_TRUE(same_bits(round_to(x, n), round_to_exact(x, n))) << std::hexfloat << x << " n=" << n;
  }
}

}  // namespace
}  // namespace quellor
