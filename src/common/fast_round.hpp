// A fast path for decimal rounding of the numbers that flow through ingest.
#pragma once

namespace quellor {

// Same result as round_to(x, ndigits) (ndigits 0..15), without text conversion in the common
// case: x * 10^n is rounded to an integer and divided back, which is exact whenever the scaled
// value is not within its own rounding error of a tie; otherwise round_to decides.
double round_to_fast(double x, int ndigits);

}  // namespace quellor
