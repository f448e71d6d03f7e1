// Trend words of a power change.
#pragma once

#include <optional>
#include <string_view>

#include "common/constants.hpp"

namespace quellor::ingest {

inline constexpr std::string_view TREND_RISING = "RISING";
inline constexpr std::string_view TREND_LOWERING = "LOWERING";
inline constexpr std::string_view TREND_STEADY = "STEADY";
inline constexpr std::string_view TREND_NO_PAST = "NO_PAST";

// "NO_PAST" without a delta, "RISING" above eps, "LOWERING" below -eps, else "STEADY" (so a
// change of exactly ±eps is steady).
std::string_view classify_delta_trend(std::optional<double> delta, double eps = TREND_EPSILON);

}  // namespace quellor::ingest
