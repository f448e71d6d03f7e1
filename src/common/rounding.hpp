// Rounding "to n decimals" as the API reports numbers: round half to even on the exact binary
// value (0.125 -> 0.12, 2.675 -> 2.67 because 2.675 is stored as 2.67499…).
#pragma once

namespace quellor {

// Rounds `x` to `ndigits` decimals (0..15). NaN and infinities pass through. Uses a fast
// multiply-and-round path whenever it is provably exact and falls back to round_to_exact.
double round_to(double x, int ndigits);

// The reference: decimal rounding of the stored binary value through correctly rounded text.
double round_to_exact(double x, int ndigits);

}  // namespace quellor
