// Band and sub-band classification and the frequency bucket.
#include "ingest/bands.hpp"

#include <cmath>

namespace quellor::ingest {

// Maps a frequency in MHz to labels by scanning one table of upper edges per band, and separately
// to an integer bucket by scaling, rounding and clamping.
BandClass classify_band(double f) {
  if (f >= 1.0 && f < 1000.0) {
    for (const auto& sb : SUBBANDS_1_1000) {
      if (f < sb.high_mhz) return {BAND_1_1000, sb.label};
    }
  }
  if (f >= 1000.0 && f <= 2000.0) {
    for (const auto& sb : SUBBANDS_1000_2000) {
      if (f < sb.high_mhz) return {BAND_1000_2000, sb.label};
    }
    // Only exactly 2000.0 gets here, since the loop's test is strict.
    return {BAND_1000_2000, SUBBANDS_1000_2000.back().label};
  }
  if (f > 2000.0 && f <= 6000.0) {
    for (const auto& sb : SUBBANDS_2000_6000) {
      if (f <= sb.high_mhz) return {BAND_2000_6000, sb.label};
    }
  }
  return {BAND_OTHER, f < 1.0 ? SUBBAND_BELOW_1 : SUBBAND_ABOVE_6000};
}

std::int64_t freq_bucket(double freq_mhz) {
  const double b = std::nearbyint(freq_mhz * 200.0);  // default rounding mode: halves to even
  // NaN fails both range tests below, and casting it to an integer is undefined.
  if (std::isnan(b)) return 0;
  constexpr auto kMax = static_cast<double>(MAX_SAFE_BIGINT);
  if (b >= kMax) return MAX_SAFE_BIGINT;
  if (b <= -kMax) return -MAX_SAFE_BIGINT;
  return static_cast<std::int64_t>(b);
}

}  // namespace quellor::ingest
