// Reception state and reception metrics of signal rows.
#include "ingest/reception.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "storage/value.hpp"

namespace quellor::ingest {
namespace {

constexpr double kNow = 1'700'000'000.0;

TEST(ReceptionState, ClassifiesByStatusAndAge) {
  struct Case {
    const char* name;
    Json row;
    double window;
    const char* state;
    double age;
    double duration;
  };
  const Json null;
  // A faded word such as INACTIVE, FADED or PASSED, in upper or lower case, decides at once; any
  // other word leaves the decision to age against window. A missing last-seen time reads as now
  // and a missing first-seen time as the last-seen one, which gives age and duration 0. The
  // duration runs from first to last seen, not to now: 1061.26 - 61 is 1000.26, reported as
  // 1000.3. Neither figure goes below 0.
  const Case cases[] = {
      {"active at exactly the window",
       {{"status", "ACTIVE"}, {"last_seen_epoch", kNow - 300}},
       300,
       "RECEIVING",
       300.0,
       0.0},
      // The comparison uses the age as reported (1 decimal), so 300.04 s still receives.
      {"rounded age at the window",
       {{"status", "ACTIVE"}, {"last_seen_epoch", kNow - 300.04}},
       300,
       "RECEIVING",
       300.0,
       0.0},
      {"just over the window",
       {{"status", "ACTIVE"}, {"last_seen_epoch", kNow - 300.1}},
       300,
       "PASSED",
       300.1,
       0.0},
      {"faded word, fresh",
       {{"status", "INACTIVE"}, {"last_seen_epoch", kNow}},
       300,
       "PASSED",
       0.0,
       0.0},
      {"faded word in lower case",
       {{"status", "faded"}, {"last_seen_epoch", kNow - 1}},
       300,
       "PASSED",
       1.0,
       0.0},
      {"marked as passed",
       {{"status", "PASSED"}, {"last_seen_epoch", kNow - 5}},
       300,
       "PASSED",
       5.0,
       0.0},
      {"status NULL reads ACTIVE",
       {{"status", null}, {"last_seen_epoch", kNow - 5}},
       300,
       "RECEIVING",
       5.0,
       0.0},
      {"present word that is not ACTIVE",
       {{"status", "TRACKING"}, {"last_seen_epoch", kNow}},
       300,
       "RECEIVING",
       0.0,
       0.0},
      {"last seen in the future",
       {{"last_seen_epoch", kNow + 50}, {"first_seen_epoch", kNow}},
       300,
       "RECEIVING",
       0.0,
       50.0},
      {"no times at all", Json::object(), 300, "RECEIVING", 0.0, 0.0},
      {"first seen after last seen",
       {{"first_seen_epoch", kNow - 10}, {"last_seen_epoch", kNow - 20}},
       300,
       "RECEIVING",
       20.0,
       0.0},
      {"pass duration, smaller window",
       {{"first_seen_epoch", kNow - 1061.26}, {"last_seen_epoch", kNow - 61}},
       60,
       "PASSED",
       61.0,
       1000.3},
      {"epoch as text", {{"last_seen_epoch", "1699999990"}}, 300, "RECEIVING", 10.0, 0.0},
      {"window 0, age 0", {{"last_seen_epoch", kNow}}, 0, "RECEIVING", 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const ReceptionState r = classify_reception_state(c.row, kNow, c.window);
    EXPECT_EQ(r.state, c.state) << c.name;
    // Compared exactly, which holds because the age is rounded to one decimal before it is
    // returned.
    EXPECT_EQ(r.age_sec, c.age) << c.name;
    EXPECT_EQ(r.pass_duration_sec, c.duration) << c.name;
  }
}

TEST(ReceptionState, DatabaseRowReadsLikeJsonRow) {
  // The row gets its column names through a shared pointer and its values by position, so both
  // lists must keep the same order.
  auto columns = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"id", "status", "power_db", "prev_power_db", "avg_power_db",
                               "peak_power_db", "first_seen_epoch", "last_seen_epoch"});
  const storage::Row row(
      columns,
      {storage::Value(7), storage::Value("lost"), storage::Value("-61.5 dBm"), storage::Value(),
       storage::Value(-70.0), storage::Value(-50), storage::Value(), storage::Value(kNow - 42.25)});
  // The columns hold mixed types on purpose: text with a unit, an integer and NULL all have to
  // come out as plain doubles, and the status in upper case.
  const SignalFigures f = read_signal_figures(row, kNow);
  EXPECT_EQ(f.status, "LOST");
  EXPECT_EQ(f.power_db, -61.5);
  EXPECT_EQ(f.prev_power_db, -61.5);  // NULL reads as the power
  EXPECT_EQ(f.avg_power_db, -70.0);
  EXPECT_EQ(f.peak_power_db, -50.0);
  EXPECT_EQ(f.first_seen_epoch, kNow - 42.25);  // NULL reads as the last-seen epoch

  const ReceptionState r = classify_reception_state(row, kNow, 300);
  // 42.2 s is well within the window of 300; the word LOST alone makes it PASSED.
  EXPECT_EQ(r.state, "PASSED");
  EXPECT_EQ(r.age_sec, 42.2);  // 42.25 rounds half to even
  // With first-seen NULL, both ends of the pass are the same moment.
  EXPECT_EQ(r.pass_duration_sec, 0.0);

  // This row lacks most columns altogether, and a missing column has to read the same as a NULL
  // one.
  const storage::Row bare(std::make_shared<const std::vector<std::string>>(
                              std::vector<std::string>{"status", "power_db"}),
                          {storage::Value(), storage::Value()});
  const SignalFigures b = read_signal_figures(bare, kNow);
  EXPECT_EQ(b.status, "ACTIVE");
  // -85.0 stands in for an unknown power, and the peak then follows the power, as it does when
  // only the peak is missing.
  EXPECT_EQ(b.power_db, -85.0);
  EXPECT_EQ(b.peak_power_db, -85.0);
  EXPECT_EQ(b.last_seen_epoch, kNow);
}

TEST(ReceptionMetrics, EnrichAppendsMetricsAfterStoredColumns) {
  Json row = {{"id", 42},
              {"status", "ACTIVE"},
              {"power_db", -60.0},
              {"prev_power_db", -60.04},
              {"avg_power_db", -62.5},
              {"peak_power_db", nullptr},
              {"first_seen_epoch", kNow - 120},
              {"last_seen_epoch", kNow - 20}};
  Json& same = enrich_signal_metrics(row, kNow, 300);
  // The row is changed in place and handed back by reference, so a caller may use either name; no
  // copy is made.
  EXPECT_EQ(&same, &row);
  // Comparing the whole text also fixes the key order. The stored null peak stays null, although
  // the delta is worked out with the power in its place and so comes to 0.0. The step is -60.0
  // minus -60.04, too small for a trend.
  EXPECT_EQ(dump_json(row),
            "{\"id\":42,\"status\":\"ACTIVE\",\"power_db\":-60.0,\"prev_power_db\":-60.04,"
            "\"avg_power_db\":-62.5,\"peak_power_db\":null,\"first_seen_epoch\":1699999880.0,"
            "\"last_seen_epoch\":1699999980.0,\"reception_state\":\"RECEIVING\",\"age_sec\":20.0,"
            "\"pass_duration_sec\":100.0,\"delta_from_peak_db\":0.0,\"delta_from_avg_db\":2.5,"
            "\"power_step_db\":0.04,\"power_trend\":\"STEADY\"}");
}

TEST(ReceptionMetrics, DeltasAndTrendTable) {
  struct Case {
    Json row;
    // Each figure is the power minus its reference, so below the peak is negative: -60 against a
    // peak of -55 gives -5. A positive step means the signal grew stronger since the previous
    // reading.
    double from_peak, from_avg, step;
    const char* trend;
  };
  // Figures are rounded to two decimals: -60 minus -58.333 is reported as -1.67. The trend
  // threshold of 0.05 applies the same way in both directions. A reference that is absent takes
  // the power's value, so its delta is 0.
  const Case cases[] = {
      {{{"power_db", -60.0}, {"prev_power_db", -61.0}, {"peak_power_db", -55.0}},
       -5.0,
       0.0,
       1.0,
       "RISING"},
      {{{"power_db", -60.0}, {"prev_power_db", -59.0}, {"avg_power_db", -58.333}},
       0.0,
       -1.67,
       -1.0,
       "LOWERING"},
      // A step of exactly the trend threshold is steady; just above it is not.
      {{{"power_db", -60.0}, {"prev_power_db", -60.05}}, 0.0, 0.0, 0.05, "STEADY"},
      {{{"power_db", -60.0}, {"prev_power_db", -60.06}}, 0.0, 0.0, 0.06, "RISING"},
      {{{"power_db", -60.0}, {"prev_power_db", -59.95}}, 0.0, 0.0, -0.05, "STEADY"},
      // power NULL reads -85.0 and the others fall back to it.
      {{{"power_db", nullptr}, {"peak_power_db", -80.0}}, -5.0, 0.0, 0.0, "STEADY"},
      {Json::object(), 0.0, 0.0, 0.0, "STEADY"},
  };
  for (const Case& c : cases) {
    // kNow is needed twice: first to fill in the last-seen time these rows do not have, then to
    // work out the age from it.
    const ReceptionMetrics m = reception_metrics(read_signal_figures(c.row, kNow), kNow, 300);
    EXPECT_EQ(m.delta_from_peak_db, c.from_peak) << c.row.dump();
    EXPECT_EQ(m.delta_from_avg_db, c.from_avg) << c.row.dump();
    EXPECT_EQ(m.power_step_db, c.step) << c.row.dump();
    EXPECT_EQ(m.power_trend, c.trend) << c.row.dump();
  }
}

}  // namespace
}  // namespace quellor::ingest
