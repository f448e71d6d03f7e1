// Row statistics: the record of a small fixture, empty accumulators, thresholds, ties, GPS,
// the sampled median, and reading stored rows with their fallbacks.
#include "analytics/row_stats.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "storage/value.hpp"

namespace quellor::analytics {
namespace {

// Leaves out every other field, so tests using it also depend on the defaults for missing fields.
Json row(double power, double step, std::int64_t hits, const char* state) {
  return Json{
      {"power_db", power}, {"power_step_db", step}, {"hits", hits}, {"reception_state", state}};
}

// Three rows chosen so that each output field can be worked out by hand, with gaps in the second
// and third row to show how missing fields are counted.
TEST(RowStats, RecordOfAFixture) {
  RowStatsAccumulator acc("fixture");
  acc.add(Json{{"power_db", -50.0},
               {"avg_power_db", -52.0},
               {"peak_power_db", -45.0},
               {"min_power_db", -60.0},
               {"power_step_db", 1.0},
               {"hits", 3},
               {"reception_state", "RECEIVING"},
               {"match_tag", "X"},
               {"node_id", "n1"},
               {"snr_db", 10.0},
               {"bandwidth_khz", 20.0},
               {"pass_duration_sec", 30.0},
               {"age_sec", 5.0},
               {"lat", 1.0},
               {"lon", 2.0},
               {"alt", 100.0},
               {"freq_mhz", 100.0}});
  // Has no snr_db and no pass_duration_sec. Both count as 0 and still divide by three: (10 + 0 +
  // 5) / 3 = 5.0 and (30 + 0 + 10) / 3 = 13.3. The null longitude keeps this row out of the GPS
  // share.
  acc.add(Json{{"power_db", -70.0},
               {"avg_power_db", -70.0},
               {"peak_power_db", -65.0},
               {"min_power_db", -75.0},
               {"power_step_db", -0.2},
               {"hits", 1},
               {"reception_state", "PASSED"},
               {"match_tag", "Y"},
               {"node_id", "n1"},
               {"age_sec", 400.0},
               {"lat", 1.0},
               {"lon", nullptr},
               {"freq_mhz", 200.0}});
  // Shares the peak of -45 with the first row but has more hits, so its 300.0 MHz becomes the
  // dominant frequency. It has a position but no altitude, so the altitude average rests on the
  // first row alone.
  acc.add(Json{{"power_db", -60.0},
               {"avg_power_db", -61.0},
               {"peak_power_db", -45.0},
               {"min_power_db", -62.0},
               {"power_step_db", 0.0},
               {"hits", 5},
               {"reception_state", "RECEIVING"},
               {"match_tag", "X"},
               {"node_id", "n2"},
               {"snr_db", 5.0},
               {"bandwidth_khz", 30.0},
               {"pass_duration_sec", 10.0},
               {"age_sec", 1.0},
               {"lat", 3.0},
               {"lon", 4.0},
               {"freq_mhz", 300.0}});
  // The drop is power minus peak per row: -5, -5 and -15 average to -8.33. The steps 1.0, -0.2 and
  // 0.0 average to 0.27 and fall one each into rising, lowering and steady. Two of three rows have
  // a position, which gives 66.7 percent.
  const Json expected = Json::parse(R"({
    "label": "fixture", "count": 3, "receiving_count": 2, "passed_count": 1, "total_hits": 9,
    "unique_tags": 2, "unique_nodes": 2, "avg_power_db": -60.0, "avg_running_power_db": -61.0,
    "median_power_db": -60.0, "peak_power_db": -45.0, "min_power_db": -75.0,
    "avg_drop_from_peak_db": -8.33, "avg_power_step_db": 0.27, "max_rise_db": 1.0,
    "max_lower_db": -0.2, "rising_count": 1, "lowering_count": 1, "steady_count": 1,
    "avg_snr_db": 5.0, "avg_bw_khz": 25.0, "avg_pass_duration_sec": 13.3,
    "avg_age_sec": 135.3, "dominant_freq_mhz": 300.0, "gps_pct": 66.7, "avg_alt_m": 100.0})");
  // Compared as text so that key order counts too.
  EXPECT_EQ(dump_json(acc.result()), dump_json(expected));
}

// With no rows, averages and extremes are null because there is nothing to divide by or compare,
// while counts and the GPS share are plain zeros. Every key is still present.
TEST(RowStats, EmptyAccumulatorGivesNullsAndZeros) {
  Json r = RowStatsAccumulator("none").result();
  EXPECT_EQ(dump_json(r), dump_json(Json::parse(R"({
    "label": "none", "count": 0, "receiving_count": 0, "passed_count": 0, "total_hits": 0,
    "unique_tags": 0, "unique_nodes": 0, "avg_power_db": null, "avg_running_power_db": null,
    "median_power_db": null, "peak_power_db": null, "min_power_db": null,
    "avg_drop_from_peak_db": null, "avg_power_step_db": null, "max_rise_db": null,
    "max_lower_db": null, "rising_count": 0, "lowering_count": 0, "steady_count": 0,
    "avg_snr_db": null, "avg_bw_khz": null, "avg_pass_duration_sec": null,
    "avg_age_sec": null, "dominant_freq_mhz": null, "gps_pct": 0.0, "avg_alt_m": null})")));
}

// A step of exactly 0.05 either way is steady; only a larger one counts as rising or lowering. The
// test uses the unrounded step, since 0.051 is rising although it is reported as 0.05. A steady
// step leaves both extremes at 0.0.
TEST(RowStats, StepThresholdsAndExtremes) {
  struct Case {
    double step;
    int rising, lowering, steady;
    double max_rise, max_lower;
  };
  const Case cases[] = {
      {0.05, 0, 0, 1, 0.0, 0.0},     {0.051, 1, 0, 0, 0.05, 0.0}, {-0.05, 0, 0, 1, 0.0, 0.0},
      {-0.051, 0, 1, 0, 0.0, -0.05}, {3.456, 1, 0, 0, 3.46, 0.0},
  };
  for (const Case& c : cases) {
    RowStatsAccumulator acc("s");
    acc.add(row(-60.0, c.step, 1, "RECEIVING"));
    Json r = acc.result();
    SCOPED_TRACE(c.step);
    EXPECT_EQ(r["rising_count"], c.rising);
    EXPECT_EQ(r["lowering_count"], c.lowering);
    EXPECT_EQ(r["steady_count"], c.steady);
    EXPECT_EQ(r["max_rise_db"], c.max_rise);
    EXPECT_EQ(r["max_lower_db"], c.max_lower);
  }
}

TEST(RowStats, DominantRowIsLargestPeakThenHitsFirstOnTies) {
  RowStatsAccumulator acc("d");
  // Power is the same in every row, so only peak and hits can decide which frequency wins.
  auto add = [&](double peak, int hits, double freq) {
    acc.add(Json{{"power_db", -70.0}, {"peak_power_db", peak}, {"hits", hits}, {"freq_mhz", freq}});
  };
  add(-40.0, 2, 101.0);
  add(-40.0, 2, 102.0);  // equal pair: the first stays
  add(-50.0, 9, 103.0);  // lower peak loses whatever its hits
  EXPECT_EQ(acc.result()["dominant_freq_mhz"], 101.0);
  add(-40.0, 3, 104.12345);  // same peak, more hits
  // Frequencies are reported with four decimals, finer than the one or two used for the other
  // values.
  EXPECT_EQ(acc.result()["dominant_freq_mhz"], 104.1235);
}

// A row has GPS only when both coordinates are present. The altitude average takes GPS rows with a
// numeric altitude, so neither the 500.0 without a longitude nor the text "n/a" enters it.
TEST(RowStats, GpsShareAndAltitude) {
  RowStatsAccumulator acc("g");
  acc.add(Json{{"lat", 1.0}, {"lon", nullptr}, {"alt", 500.0}});  // no GPS: lon missing
  acc.add(Json{{"lat", 1.0}, {"lon", 2.0}, {"alt", "n/a"}});      // GPS, no numeric altitude
  Json r = acc.result();
  EXPECT_EQ(r["gps_pct"], 50.0);
  EXPECT_TRUE(r["avg_alt_m"].is_null());
  // Rows may be added after result() has been called; it reports the current state and does not
  // close the accumulator. The share moves from 1 of 2 to 2 of 3.
  acc.add(Json{{"lat", 1.0}, {"lon", 2.0}, {"alt", 12.34}});
  r = acc.result();
  EXPECT_EQ(r["gps_pct"], 66.7);
  EXPECT_EQ(r["avg_alt_m"], 12.3);
}

TEST(RowStats, MedianIsExactUpToTheSampleBoundAndSampledBeyond) {
  // Exact: odd and even sizes, inserted out of order.
  RowStatsAccumulator odd("o");
  for (double p : {-10.0, -30.0, -20.0}) odd.add(row(p, 0, 1, "PASSED"));
  EXPECT_EQ(odd.result()["median_power_db"], -20.0);
  RowStatsAccumulator even("e");
  for (double p : {-10.0, -40.0, -20.0, -30.0}) even.add(row(p, 0, 1, "PASSED"));
  // An even count averages the two middle values: -30 and -20 give -25.
  EXPECT_EQ(even.result()["median_power_db"], -25.0);

  // Exactly the bound: still exact (values 0..2047, median 1023.5).
  RowStatsAccumulator full("f");
  for (std::size_t i = 0; i < MAX_MEDIAN_SAMPLE; ++i) {
    full.add(row(static_cast<double>(i), 0, 1, "PASSED"));
  }
  // The middle values are 1023 and 1024. The expected number also ties the test to a bound of
  // 2048, so changing MAX_MEDIAN_SAMPLE means changing it here.
  EXPECT_EQ(full.result()["median_power_db"], 1023.5);

  // Beyond the bound: the first 2,048 rows are all low, the next 18,432 all high. An exact
  // median of the first rows only (no replacement) would be low; a uniform sample holds about
  // 90 % high values, so its median is high. Deterministic for the fixed seed.
  RowStatsAccumulator big("b");
  for (std::size_t i = 0; i < MAX_MEDIAN_SAMPLE; ++i) big.add(row(-100.0, 0, 1, "PASSED"));
  for (std::size_t i = 0; i < 9 * MAX_MEDIAN_SAMPLE; ++i) big.add(row(-10.0, 0, 1, "PASSED"));
  Json r = big.result();
  EXPECT_EQ(r["median_power_db"], -10.0);
  EXPECT_EQ(r["count"], 10 * MAX_MEDIAN_SAMPLE);
  // Count and average use all rows, not just the sample: a tenth at -100 and nine tenths at -10
  // give -10 - 9 = -19.
  EXPECT_EQ(r["avg_power_db"], -19.0);
}

// A stored row takes state, step, age and pass duration from the metrics computed for it, and the
// rest from its columns, with a default where a column holds nothing usable.
TEST(RowStats, StoredRowFallbacks) {
  auto cols = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "power_db", "avg_power_db", "peak_power_db", "min_power_db", "hits", "match_tag", "node_id",
      "snr_db", "bandwidth_khz", "lat", "lon", "alt", "freq_mhz"});
  // Values match the column names above by position, so a column added there needs its value at
  // the same place here.
  storage::Row stored(cols, {nullptr, nullptr, nullptr, nullptr, 0, "", "", nullptr, nullptr, 1.5,
                             2.5, nullptr, nullptr});
  ingest::ReceptionMetrics metrics;
  metrics.reception = {ingest::RECEPTION_RECEIVING, 7.0, 12.5};
  metrics.power_step_db = -0.3;
  RowStatsInput in = row_stats_input(stored, metrics);
  EXPECT_EQ(in.power_db, -85.0);
  EXPECT_EQ(in.avg_power_db, -85.0);
  EXPECT_EQ(in.peak_power_db, -85.0);
  EXPECT_EQ(in.min_power_db, -85.0);
  // Zero hits are treated like a missing count and become 1; the empty tag and node texts below
  // are likewise replaced.
  EXPECT_EQ(in.hits, 1);
  EXPECT_EQ(in.match_tag, "NEW");
  EXPECT_EQ(in.node_id, "node-1");
  EXPECT_EQ(in.snr_db, 0.0);
  EXPECT_EQ(in.bandwidth_khz, 25.0);
  EXPECT_TRUE(in.has_gps);
  // Altitude gets no default even though the row has a position. A made-up number would enter the
  // altitude average, which skips missing values.
  EXPECT_FALSE(in.alt.has_value());
  EXPECT_EQ(in.freq_mhz, 0.0);
  EXPECT_TRUE(in.receiving);
  EXPECT_EQ(in.power_step_db, -0.3);
  // Age and pass duration are the second and third value of the reception set above.
  EXPECT_EQ(in.age_sec, 7.0);
  EXPECT_EQ(in.pass_duration_sec, 12.5);

  // A JSON row without a step reads it as power minus previous power.
  RowStatsInput j = row_stats_input(Json{{"power_db", -60.0}, {"prev_power_db", -62.5}});
  EXPECT_EQ(j.power_step_db, 2.5);
  EXPECT_FALSE(j.receiving);
  // Without a previous power there is nothing to subtract, so the step is 0.0 and the row counts
  // as steady.
  EXPECT_EQ(row_stats_input(Json{{"power_db", -60.0}}).power_step_db, 0.0);
}

}  // namespace
}  // namespace quellor::analytics
