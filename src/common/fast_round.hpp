// Older name of round_to, kept for the callers that use it.
#pragma once

#include "common/rounding.hpp"

namespace quellor {

inline double round_to_fast(double x, int ndigits) { return round_to(x, ndigits); }

}  // namespace quellor
