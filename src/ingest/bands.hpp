// Frequency bands, their sub-bands and the 5 kHz frequency bucket that identifies a signal.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/constants.hpp"

namespace quellor::ingest {

// One sub-band: its label and its edges in MHz. Which edge is closed depends on the band (see
// classify_band).
struct SubBand {
  std::string_view label;
  double low_mhz;
  double high_mhz;
};

// [low, high) each.
inline constexpr std::array<SubBand, 4> SUBBANDS_1_1000 = {{
    {"1-100 MHz", 1.0, 100.0},
    {"100-300 MHz", 100.0, 300.0},
    {"300-500 MHz", 300.0, 500.0},
    {"500-1000 MHz", 500.0, 1000.0},
}};
// [low, high) each, except the last, which also holds 2000.0.
inline constexpr std::array<SubBand, 4> SUBBANDS_1000_2000 = {{
    {"1000-1250 MHz", 1000.0, 1250.0},
    {"1250-1500 MHz", 1250.0, 1500.0},
    {"1500-1750 MHz", 1500.0, 1750.0},
    {"1750-2000 MHz", 1750.0, 2000.0},
}};
// (low, high] each.
inline constexpr std::array<SubBand, 2> SUBBANDS_2000_6000 = {{
    {"2000-3000 MHz", 2000.0, 3000.0},
    {"3000-6000 MHz", 3000.0, 6000.0},
}};

inline constexpr std::string_view SUBBAND_BELOW_1 = "<1 MHz";
inline constexpr std::string_view SUBBAND_ABOVE_6000 = ">6000 MHz";

// A band label and a sub-band label; both view static storage and never dangle.
struct BandClass {
  std::string_view band;
  std::string_view subband;

  friend bool operator==(const BandClass&, const BandClass&) = default;
};

// Classifies a frequency in MHz: [1, 1000) -> "1-1000 MHz", [1000, 2000] -> "1000-2000 MHz",
// (2000, 6000] -> "2000-6000 MHz", everything else (NaN included) -> "Other" with "<1 MHz" below
// 1.0 and ">6000 MHz" otherwise. Sub-bands follow the tables above.
BandClass classify_band(double freq_mhz);

// Frequencies above this have a bucket beyond MAX_SAFE_BIGINT, which no row can hold.
inline constexpr double MAX_BUCKET_FREQ_MHZ = static_cast<double>(MAX_SAFE_BIGINT) / 200.0;

// The 5 kHz bucket of a frequency: the integer nearest to freq_mhz * 200, halves to even.
// Saturates at ±MAX_SAFE_BIGINT (callers reject such frequencies first); NaN gives 0.
std::int64_t freq_bucket(double freq_mhz);

}  // namespace quellor::ingest
