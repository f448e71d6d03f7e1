// Bands, sub-bands and their edges, the frequency bucket, trend words and faded status words.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "ingest/bands.hpp"
#include "ingest/status_words.hpp"
#include "ingest/trend.hpp"

namespace quellor::ingest {
namespace {

TEST(IngestBandTest, ClassifyBandEdges) {
  struct Case {
    double f;
    const char* band;
    const char* subband;
  };
  // Up to 1750 an edge belongs to the sub-band above it: 100.0 is in 100-300. From 2000 on it
  // belongs to the one below: 2000.0 stays in 1750-2000 and 3000.0 in 2000-3000. NaN compares
  // false with every number, yet must still get a class, the one above 6000 MHz.
  const Case cases[] = {
      {-5.0, "Other", "<1 MHz"},
      {0.999, "Other", "<1 MHz"},
      {1.0, "1-1000 MHz", "1-100 MHz"},
      {99.999, "1-1000 MHz", "1-100 MHz"},
      {100.0, "1-1000 MHz", "100-300 MHz"},
      {300.0, "1-1000 MHz", "300-500 MHz"},
      {433.92, "1-1000 MHz", "300-500 MHz"},
      {500.0, "1-1000 MHz", "500-1000 MHz"},
      {999.999, "1-1000 MHz", "500-1000 MHz"},
      {1000.0, "1000-2000 MHz", "1000-1250 MHz"},
      {1250.0, "1000-2000 MHz", "1250-1500 MHz"},
      {1500.0, "1000-2000 MHz", "1500-1750 MHz"},
      {1750.0, "1000-2000 MHz", "1750-2000 MHz"},
      {2000.0, "1000-2000 MHz", "1750-2000 MHz"},
      {2000.001, "2000-6000 MHz", "2000-3000 MHz"},
      {3000.0, "2000-6000 MHz", "2000-3000 MHz"},
      {3000.001, "2000-6000 MHz", "3000-6000 MHz"},
      {6000.0, "2000-6000 MHz", "3000-6000 MHz"},
      {6000.001, "Other", ">6000 MHz"},
      {100000.0, "Other", ">6000 MHz"},
      {NAN, "Other", ">6000 MHz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.f);
    const BandClass got = classify_band(tc.f);
    EXPECT_EQ(got.band, tc.band);
    EXPECT_EQ(got.subband, tc.subband);
  }
}

// Every sub-band of the tables classifies into its own band at a point inside it.
TEST(IngestBandTest, SubBandTablesAgreeWithClassification) {
  auto check = [](const auto& table, std::string_view band) {
    for (const SubBand& sb : table) {
      // The middle of a sub-band, such as 200 for 100 to 300, stays clear of the question of which
      // side owns an edge.
      const double mid = (sb.low_mhz + sb.high_mhz) / 2;
      EXPECT_EQ(classify_band(mid), (BandClass{band, sb.label})) << sb.label;
    }
  };
  check(SUBBANDS_1_1000, BAND_1_1000);
  check(SUBBANDS_1000_2000, BAND_1000_2000);
  check(SUBBANDS_2000_6000, BAND_2000_6000);
}

// A bucket is 5 kHz wide: the frequency in MHz times 200, rounded. 433.9224 gives 86784.48 and so
// 86784, while 433.9226 gives 86784.52 and so 86785.
TEST(IngestBandTest, FreqBucketRoundsHalfToEven) {
  struct Case {
    double f;
    std::int64_t bucket;
  };
  // Exact halves go to the even neighbour, so they move down as often as up. A frequency far past
  // the maximum is held at MAX_SAFE_BIGINT, and NaN gives 0, since C++ leaves converting it to an
  // integer undefined.
  const Case cases[] = {
      {433.92, 86784},   {2437.0, 487400},  {0.0025, 0},  // 0.5 -> 0
      {0.0075, 2},                                        // 1.5 -> 2
      {100.0125, 20002},                                  // 20002.5 -> 20002
      {145.0025, 29000},                                  // 29000.5 -> 29000
      {433.9224, 86784}, {433.9226, 86785}, {MAX_BUCKET_FREQ_MHZ * 4, MAX_SAFE_BIGINT},
      {NAN, 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(freq_bucket(tc.f), tc.bucket) << tc.f;
}

TEST(IngestBandTest, ClassifyDeltaTrend) {
  struct Case {
    std::optional<double> delta;
    std::string_view want;
  };
  // The threshold itself still counts as steady, in both directions; only a change beyond 0.05
  // gets a direction. No earlier value is a separate answer, not a delta of 0.
  const Case cases[] = {
      {std::nullopt, "NO_PAST"}, {0.0, "STEADY"}, {0.05, "STEADY"},    {-0.05, "STEADY"},
      {0.0500001, "RISING"},     {3.0, "RISING"}, {-0.06, "LOWERING"}, {-12.0, "LOWERING"},
  };
  for (const auto& tc : cases) {
    // The -999 only labels a missing delta in the failure message.
    EXPECT_EQ(classify_delta_trend(tc.delta), tc.want) << tc.delta.value_or(-999);
  }
  // The second argument replaces the default threshold: 0.5 would be rising against 0.05 but is
  // steady against 1.0.
  EXPECT_EQ(classify_delta_trend(0.5, 1.0), "STEADY");
  EXPECT_EQ(classify_delta_trend(1.5, 1.0), "RISING");
}

TEST(IngestBandTest, FadedStatusWords) {
  for (auto word : {"PASSED", "INACTIVE", "FADED", "EXPIRED", "LOST", "IDLE"}) {
    EXPECT_TRUE(is_faded_status(word)) << word;
  }
  // The match is exact and case-sensitive, so "lost" is not a faded word here. A status has to be
  // put in capitals before it is looked up.
  for (auto word : {"ACTIVE", "", "lost", "RECEIVING", "ONLINE"}) {
    EXPECT_FALSE(is_faded_status(word)) << word;
  }
}

}  // namespace
}  // namespace quellor::ingest
