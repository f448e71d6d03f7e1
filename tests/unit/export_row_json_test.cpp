// The streaming writer of listing rows must print exactly what dump_json prints for the same
// row object, so the exports and the listing agree byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analytics/signal_listing.hpp"

namespace quellor::analytics {
namespace {

// Compares the direct JSON writers with dump_json, first for single doubles and strings, then for
// a complete listing row. The rows are built from column names and values held in parallel, so
// both lists must have the same length and order. make_listing_row derives the age, trend and
// differences from averages, and those are checked against numbers worked out by hand.
storage::Row make_row(std::vector<std::string> names, std::vector<storage::Value> values) {
  return storage::Row(std::make_shared<const std::vector<std::string>>(std::move(names)),
                      std::move(values));
}

TEST(ExportRowJson, ScalarsMatchDumpJson) {
  // The values cover signed zero, the change from plain to exponent notation around 1e-4 and 1e16,
  // and both ends of the range. NaN and infinity have no JSON number form, so the writer has to
  // make the same substitution as the serializer.
  const double doubles[] = {0.0,
                            -0.0,
                            -85.0,
                            433.92,
                            0.1 + 0.2,
                            1e-4,
                            1e-5,
                            1e15,
                            1.5e15,
                            1e16,
                            123456789012345678.0,
                            5e-324,
                            std::numeric_limits<double>::max(),
                            1700000000.123,
                            std::nan(""),
                            std::numeric_limits<double>::infinity()};
  for (double d : doubles) {
    std::string out;
    append_json_double(out, d);
    EXPECT_EQ(out, dump_json(Json(d))) << d;
  }
  // These include quotes, backslashes and control characters, which need escapes, and a lone \xff
  // byte, which is not valid UTF-8.
  const std::string texts[] = {"",     "plain", "q\"uote",       "back\\slash", "tab\t",
                               "\x7f", "Ω",     "bad \xff utf8", "new\nline",   "</script>"};
  for (const auto& t : texts) {
    std::string out;
    append_json_text(out, t);
    EXPECT_EQ(out, dump_json(Json(t))) << t;
  }
}

TEST(ExportRowJson, WholeRowMatchesDumpJson) {
  PowerAverages avgs;
  avgs.all = -70.0;
  avgs.by_band["1-1000 MHz"] = -65.5;
  avgs.by_node["rx-1"] = -72.25;
  const storage::Row row =
      make_row({"id", "freq_mhz", "band", "power_db", "prev_power_db", "peak_power_db", "status",
                "node_id", "lat", "match_tag", "first_seen_epoch", "last_seen_epoch"},
               {7, 433.92, "1-1000 MHz", -60.0, -60.04, storage::Value(), "ACTIVE", "rx-1",
                storage::Value(), "tag \"x\", Ω", 1000.0, 1990.0});
  const ListingRow r = make_listing_row(row, 3, avgs, 2000.0, 300.0);
  std::string out;
  r.append_json(out);
  const Json j = r.to_json();
  EXPECT_EQ(out, dump_json(j));
  EXPECT_EQ(j["reception_state"], "RECEIVING");
  // 2000.0 is the current time and 1990.0 the last sighting, hence 10 seconds.
  EXPECT_EQ(j["age_sec"], 10.0);
  // -60.0 - (-60.04) = 0.04, a step small enough to count as STEADY.
  EXPECT_EQ(j["power_step_db"], 0.04);
  EXPECT_EQ(j["power_trend"], "STEADY");
  // The peak is null in this row, and the difference falls back to 0.0.
  EXPECT_EQ(j["delta_from_peak_db"], 0.0);
  EXPECT_EQ(j["row_num"], 3);
  // Each difference is power minus average: -60 + 65.5 = 5.5 for the band, -60 + 72.25 = 12.25 for
  // the node and -60 + 70 = 10 overall.
  EXPECT_EQ(j["delta_vs_band_db"], 5.5);
  EXPECT_EQ(j["delta_vs_node_db"], 12.25);
  EXPECT_EQ(j["delta_vs_all_db"], 10.0);
}

TEST(ExportRowJson, MissingGroupsAndPowerFallBack) {
  PowerAverages avgs;
  avgs.all = -70.004;
  avgs.null_node = -50.0;
  // The row has three columns, so make_listing_row must also cope with columns that are absent
  // altogether. A null node does not fall back to the overall average: it has its own, giving -85
  // + 50 = -35.
  const storage::Row row =
      make_row({"band", "node_id", "power_db"}, {"Other", storage::Value(), storage::Value()});
  const ListingRow r = make_listing_row(row, 1, avgs, 0.0, 300.0);
  EXPECT_EQ(r.delta_vs_band_db, -15.0);  // -85 - (-70.004) rounded; no band entry: overall
  EXPECT_EQ(r.delta_vs_node_db, -35.0);  // the NULL node group
  EXPECT_EQ(r.delta_vs_all_db, -15.0);
}

}  // namespace
}  // namespace quellor::analytics
