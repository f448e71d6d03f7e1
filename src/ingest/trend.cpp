// Trend words of a power change.
#include "ingest/trend.hpp"

namespace quellor::ingest {

std::string_view classify_delta_trend(std::optional<double> delta, double eps) {
  if (!delta) return TREND_NO_PAST;
  if (*delta > eps) return TREND_RISING;
  if (*delta < -eps) return TREND_LOWERING;
  return TREND_STEADY;
}

}  // namespace quellor::ingest
