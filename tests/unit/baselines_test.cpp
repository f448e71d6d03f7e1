// Baseline resolution, node past baselines and node-versus-past deltas: tables of cases.
#include "analytics/baselines.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quellor::analytics {
namespace {

using storage::Row;
using storage::Value;

// Values are matched to columns by position, so both lists must have the same order and length.
// Each row gets its own shared copy of the column names, which lets callers pass a temporary list.
Row make_row(const std::vector<std::string>& columns, std::vector<Value> values) {
  return Row(std::make_shared<const std::vector<std::string>>(columns), std::move(values));
}

// ---- resolve_baseline_snapshot ---------------------------------------------------------------

std::vector<Row> snapshots(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  std::vector<Row> out;
  for (const auto& [id, label] : rows) {
    // The epoch follows the id, so #7 gets 1007 and #5 only 1005. With #5 stored last, picking the
    // highest id or the newest epoch would give a different answer from picking the last row.
    out.push_back(make_row({"id", "label", "created_epoch"}, {id, label, 1000.0 + id}));
  }
  return out;
}

// One request (mode and id) against either no snapshots or the three fixed ones, with the mode, id
// and label that must come out.
struct ResolveCase {
  const char* name;
  bool stored;  // the three snapshots #3 "first", #7 "second", #5 "latest" (ascending order)
  const char* mode;
  // Only the "snapshot" mode uses the id; the table also passes one to other modes to show that it
  // changes nothing there.
  std::optional<std::int64_t> id;
  const char* want_mode;
  std::optional<std::int64_t> want_id;
  const char* want_label;
};

// A request that can't be met falls back to "previous" instead of failing: an unknown id, a
// missing id and an unknown mode all resolve to #5. With nothing stored, every mode tried ends as
// "previous" without an id. The two aggregate modes carry no id either, because they cover all
// snapshots, and their label gives the number of snapshots.
TEST(ResolveBaseline, Table) {
  const ResolveCase cases[] = {
      {"none stored", false, "snapshot", 3, "previous", std::nullopt, "No Past Data Stored Yet"},
      {"none stored avg",
       false,
       "past_avg",
       {},
       "previous",
       std::nullopt,
       "No Past Data Stored Yet"},
      {"previous", true, "previous", {}, "previous", 5, "Previous: #5 (latest)"},
      {"snapshot known", true, "snapshot", 7, "snapshot", 7, "Snapshot #7 (second)"},
      {"snapshot unknown", true, "snapshot", 99, "previous", 5, "Previous: #5 (latest)"},
      {"snapshot without id", true, "snapshot", {}, "previous", 5, "Previous: #5 (latest)"},
      {"past_avg", true, "past_avg", 7, "past_avg", std::nullopt, "All-Past Average (3 snapshots)"},
      {"past_max", true, "past_max", {}, "past_max", std::nullopt, "All-Past Max (3 snapshots)"},
      {"unknown word", true, "yesterday", 7, "previous", 5, "Previous: #5 (latest)"},
      {"previous ignores id", true, "previous", 3, "previous", 5, "Previous: #5 (latest)"},
  };
  // The last element is the one "previous" must resolve to, so the position of #5 matters; sorting
  // this list by id would make #7 the expected answer.
  const std::vector<Row> stored = snapshots({{3, "first"}, {7, "second"}, {5, "latest"}});
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedBaseline b =
        resolve_baseline_snapshot(c.stored ? stored : std::vector<Row>{}, c.mode, c.id);
    EXPECT_EQ(b.mode, c.want_mode);
    EXPECT_EQ(b.snapshot_id, c.want_id);
    EXPECT_EQ(b.label, c.want_label);
  }
}

// ---- compute_node_past_baseline --------------------------------------------------------------

const std::vector<std::string> kNodeColumns = {"snapshot_id",
                                               "node_id",
                                               "total_signals",
                                               "receiving_count",
                                               "passed_count",
                                               "total_hits",
                                               "receiving_hits",
                                               "passed_hits",
                                               "avg_power_db",
                                               "receiving_avg_power_db",
                                               "passed_avg_power_db",
                                               "peak_power_db",
                                               "receiving_peak_power_db",
                                               "passed_peak_power_db",
                                               "avg_snr_db",
                                               "avg_pass_duration_sec"};

// Prepends the snapshot id and the fixed node "n1" to the figures. The caller must give 14
// figures, in the order of kNodeColumns from total_signals on, to fill its 16 columns.
Row node_row(std::int64_t snapshot, std::vector<Value> figures) {
  std::vector<Value> values{snapshot, "n1"};
  values.insert(values.end(), figures.begin(), figures.end());
  return make_row(kNodeColumns, std::move(values));
}

// The node's rows in reading order. Snapshot 2 has two rows; the later one (hits 15) counts.
const std::vector<Row>& node_rows() {
  // The rows are static because the test passes pointers to them, which must stay valid through
  // all its cases. The first row of snapshot 2 is a decoy with conspicuous figures: if it were
  // counted, the maximum of total_hits would be 99 instead of 15, and the average (10 + 99 + 12) /
  // 3 = 40.3 instead of 12.3.
  static const std::vector<Row> rows = {
      node_row(1, {3, 1, 2, 10, 4, 6, -60.0, -55.0, nullptr, -50.0, -50.0, nullptr, 10.0, 5.0}),
      node_row(2, {9, 9, 9, 99, 9, 9, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, 99.0, 99.0}),
      node_row(2,
               {4, 2, 2, 15, 9, 6, -61.125, nullptr, nullptr, -40.0, nullptr, nullptr, 11.0, 6.0}),
      node_row(3, {5, Value(), 5, 12, 0, 12, -60.0, nullptr, nullptr, -45.5, nullptr, nullptr, 10.5,
                   4.0}),
  };
  return rows;
}

// A baseline as the resolver would deliver it, applied to the node's rows or to none, and the
// complete record expected.
struct PastCase {
  const char* name;
  bool with_rows;
  ResolvedBaseline baseline;
  const char* want;  // the record as compact JSON
};

// A single-snapshot baseline copies the figures of one row, so counts stay integers (4) and a NULL
// count becomes 0, while NULL power stays null. The aggregates give decimals (4.0) and skip NULL:
// receiving_count averages to 1.5, where reading NULL as 0 would give 1.0. Averages keep one
// decimal, but power keeps two: peak power is (-50 - 40 - 45.5) / 3 = -45.17. The maximum of
// negative powers is the one nearest zero, so -40.0 wins. When no row matches, the record keeps
// all its keys with null figures.
TEST(NodePastBaseline, Table) {
  const PastCase cases[] = {
      {"no rows",
       false,
       {"previous", 3, "Previous: #3 (x)"},
       R"j({"has_past":false,"baseline_label":"Previous: #3 (x)","total_signals":null,)j"
       R"j("receiving_count":null,"passed_count":null,"total_hits":null,"receiving_hits":null,)j"
       R"j("passed_hits":null,"avg_power_db":null,"receiving_avg_power_db":null,)j"
       R"j("passed_avg_power_db":null,"peak_power_db":null,"receiving_peak_power_db":null,)j"
       R"j("passed_peak_power_db":null,"avg_snr_db":null,"avg_pass_duration_sec":null})j"},
      {"previous, the later row of the snapshot",
       true,
       {"previous", 2, "P"},
       R"j({"has_past":true,"baseline_label":"P","total_signals":4,"receiving_count":2,)j"
       R"j("passed_count":2,"total_hits":15,"receiving_hits":9,"passed_hits":6,)j"
       R"j("avg_power_db":-61.125,"receiving_avg_power_db":null,"passed_avg_power_db":null,)j"
       R"j("peak_power_db":-40.0,"receiving_peak_power_db":null,"passed_peak_power_db":null,)j"
       R"j("avg_snr_db":11.0,"avg_pass_duration_sec":6.0})j"},
      {"snapshot, NULL count reads 0",
       true,
       {"snapshot", 3, "S"},
       R"j({"has_past":true,"baseline_label":"S","total_signals":5,"receiving_count":0,)j"
       R"j("passed_count":5,"total_hits":12,"receiving_hits":0,"passed_hits":12,)j"
       R"j("avg_power_db":-60.0,"receiving_avg_power_db":null,"passed_avg_power_db":null,)j"
       R"j("peak_power_db":-45.5,"receiving_peak_power_db":null,"passed_peak_power_db":null,)j"
       R"j("avg_snr_db":10.5,"avg_pass_duration_sec":4.0})j"},
      {"node absent from the baseline snapshot",
       true,
       {"snapshot", 8, "S8"},
       R"j({"has_past":false,"baseline_label":"S8","total_signals":null,)j"
       R"j("receiving_count":null,"passed_count":null,"total_hits":null,"receiving_hits":null,)j"
       R"j("passed_hits":null,"avg_power_db":null,"receiving_avg_power_db":null,)j"
       R"j("passed_avg_power_db":null,"peak_power_db":null,"receiving_peak_power_db":null,)j"
       R"j("passed_peak_power_db":null,"avg_snr_db":null,"avg_pass_duration_sec":null})j"},
      // Means over snapshots 1, 2 (its later row) and 3, non-null values only: hits
      // 37/3 = 12.33 -> 12.3; power -181.125/3 = -60.375 -> -60.38; receiving_count (1 + 2) / 2.
      {"past_avg",
       true,
       {"past_avg", std::nullopt, "All-Past Average (3 snapshots)"},
       R"j({"has_past":true,"baseline_label":"All-Past Average (3 snapshots)",)j"
       R"j("total_signals":4.0,"receiving_count":1.5,"passed_count":3.0,"total_hits":12.3,)j"
       R"j("receiving_hits":4.3,"passed_hits":8.0,"avg_power_db":-60.38,)j"
       R"j("receiving_avg_power_db":-55.0,"passed_avg_power_db":null,"peak_power_db":-45.17,)j"
       R"j("receiving_peak_power_db":-50.0,"passed_peak_power_db":null,"avg_snr_db":10.5,)j"
       R"j("avg_pass_duration_sec":5.0})j"},
      {"past_max",
       true,
       {"past_max", std::nullopt, "All-Past Max (3 snapshots)"},
       R"j({"has_past":true,"baseline_label":"All-Past Max (3 snapshots)",)j"
       R"j("total_signals":5.0,"receiving_count":2.0,"passed_count":5.0,"total_hits":15.0,)j"
       R"j("receiving_hits":9.0,"passed_hits":12.0,"avg_power_db":-60.0,)j"
       R"j("receiving_avg_power_db":-55.0,"passed_avg_power_db":null,"peak_power_db":-40.0,)j"
       R"j("receiving_peak_power_db":-50.0,"passed_peak_power_db":null,"avg_snr_db":11.0,)j"
       R"j("avg_pass_duration_sec":6.0})j"},
      {"previous without a baseline id",
       true,
       {"previous", std::nullopt, "No Past Data Stored Yet"},
       R"j({"has_past":false,"baseline_label":"No Past Data Stored Yet","total_signals":null,)j"
       R"j("receiving_count":null,"passed_count":null,"total_hits":null,"receiving_hits":null,)j"
       R"j("passed_hits":null,"avg_power_db":null,"receiving_avg_power_db":null,)j"
       R"j("passed_avg_power_db":null,"peak_power_db":null,"receiving_peak_power_db":null,)j"
       R"j("passed_peak_power_db":null,"avg_snr_db":null,"avg_pass_duration_sec":null})j"},
  };
  std::vector<const Row*> rows;
  // The loop variable must be a reference: the address of a copy would dangle after its iteration.
  // The order of the rows is kept, since the later of two rows of one snapshot has to win.
  for (const Row& r : node_rows()) rows.push_back(&r);
  for (const PastCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got =
        compute_node_past_baseline(c.with_rows ? rows : std::vector<const Row*>{}, c.baseline);
    // The expected text is parsed and dumped again so that both sides go through the same number
    // formatting.
    EXPECT_EQ(got.dump(), Json::parse(c.want).dump());  // dump: key order and 4 vs 4.0 count
  }
}

// ---- compute_node_vs_past --------------------------------------------------------------------

Json stats(std::int64_t count, std::int64_t hits, std::optional<double> power,
           std::optional<double> peak = std::nullopt, std::optional<double> snr = std::nullopt,
           std::optional<double> duration = std::nullopt) {
  // A missing figure becomes an explicit null, so the key is present in every record. Both
  // branches build a Json because the conditional needs one common type.
  auto num = [](std::optional<double> v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"label", "n1"},
              {"count", count},
              {"total_hits", hits},
              {"avg_power_db", num(power)},
              {"peak_power_db", num(peak)},
              {"avg_snr_db", num(snr)},
              {"avg_pass_duration_sec", num(duration)}};
}

// Starts from the empty record, so figures not set here stay null. Leaving `hits` out is different
// from passing 0: the percentage cases need has_past and total_hits to vary independently.
Json past_record(bool has_past, std::optional<double> hits) {
  Json p = empty_node_past_baseline("L");
  p["has_past"] = has_past;
  if (hits) p["total_hits"] = *hits;
  return p;
}

// Covers every field of the delta record at once. passed_avg_power_db is deliberately not set in
// the past record, so its delta must be null and its trend NO_PAST even though the node has past
// data.
TEST(NodeVsPast, FullRecordAgainstAPastSnapshot) {
  Json past = empty_node_past_baseline("L");
  past["has_past"] = true;
  for (auto [k, v] :
       std::initializer_list<std::pair<const char*, Json>>{{"total_signals", 4},
                                                           {"receiving_count", 4},
                                                           {"passed_count", 0},
                                                           {"total_hits", 20},
                                                           {"receiving_hits", 12},
                                                           {"passed_hits", 8},
                                                           {"avg_power_db", -60.0},
                                                           {"receiving_avg_power_db", -58.0},
                                                           {"peak_power_db", -50.0},
                                                           {"avg_snr_db", 12.345},
                                                           {"avg_pass_duration_sec", 3.0}}) {
    past[k] = v;
  }
  // The arguments are the node's overall, receiving and passed figures, then the past. Hits go
  // from 20 to 25, so the delta is 5.0 and the change 5 / 20 = 25.0 percent. Average power moves
  // by -0.04 dB and receiving power by 0.05 dB, both STEADY, while the peak's 0.1 dB is RISING.
  // SNR gives 12.0 - 12.345 = -0.345, kept as -0.35. The duration difference is exactly 7.25, a
  // tie that must round to the even digit, 7.2; rounding halves away from zero would give 7.3.
  const Json got = compute_node_vs_past(stats(5, 25, -60.04, -49.9, 12.0, 10.25),
                                        stats(4, 13, -57.95), stats(1, 12, -70.0), past);
  const Json want = Json::parse(
      R"j({"signals_delta":1.0,"signals_trend":"RISING","receiving_delta":0.0,)j"
      R"j("receiving_trend":"STEADY","passed_delta":1.0,"passed_trend":"RISING",)j"
      R"j("hits_delta":5.0,"hits_pct_change":25.0,"hits_trend":"RISING",)j"
      R"j("receiving_hits_delta":1.0,"passed_hits_delta":4.0,"avg_power_delta_db":-0.04,)j"
      R"j("power_trend":"STEADY","receiving_avg_power_delta_db":0.05,)j"
      R"j("receiving_power_trend":"STEADY","passed_avg_power_delta_db":null,)j"
      R"j("passed_power_trend":"NO_PAST","peak_power_delta_db":0.1,)j"
      R"j("peak_power_trend":"RISING","avg_snr_delta_db":-0.35,)j"
      R"j("avg_pass_duration_delta_sec":7.2})j");
  // Comparing dumps makes key order count, and also the difference between 1 and 1.0: deltas of
  // integer counts are expected as decimals.
  EXPECT_EQ(got.dump(), want.dump());
}

TEST(NodeVsPast, EmptyBaselineGivesNullDeltasAndNoPast) {
  const Json got =
      compute_node_vs_past(stats(3, 7, -60.0), stats(3, 7, -60.0), stats(0, 0, std::nullopt),
                           empty_node_past_baseline("No Past Data Stored Yet"));
  for (auto it = got.begin(); it != got.end(); ++it) {
    SCOPED_TRACE(it.key());
    // The key's suffix decides the check, so a new field that is neither a trend nor null without
    // a past would fail here.
    if (it.key().ends_with("_trend")) {
      EXPECT_EQ(*it, "NO_PAST");
    } else {
      EXPECT_TRUE(it->is_null());
    }
  }
  // The loop alone would pass on an empty record or one with keys missing; the size pins all 21
  // fields, 8 trends and 13 null values.
  EXPECT_EQ(got.size(), 21u);
}

// The expected value is a Json so that one field can hold either a percentage or null.
struct PctCase {
  const char* name;
  std::int64_t current_hits;
  bool has_past;
  std::optional<double> past_hits;
  Json want;
};

// With a past above 0 the result is (current - past) / past * 100 to one decimal: 7 against 3
// gives 133.3, and 10 against 12.5 gives -20.0. A past of 0 or null can't be divided by, so the
// result is a fixed 100.0 if the node has hits now. It is null if there are no current hits
// against a past of 0, or if there is no past data; has_past alone separates the two cases with 5
// hits and a null past.
TEST(NodeVsPast, HitsPctChange) {
  const PctCase cases[] = {
      {"past above 0", 7, true, 3.0, 133.3},
      {"past above 0, gone", 0, true, 4.0, -100.0},
      {"past average with decimals", 10, true, 12.5, -20.0},
      {"past 0, current hits", 5, true, 0.0, 100.0},
      {"past null with past data, current hits", 5, true, std::nullopt, 100.0},
      {"past 0, no current hits", 0, true, 0.0, nullptr},
      {"no past data", 5, false, std::nullopt, nullptr},
  };
  for (const PctCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the overall hits and the past total vary; the receiving and passed figures are zero in
    // each case because they must not affect this percentage.
    const Json got = compute_node_vs_past(stats(1, c.current_hits, -60.0), stats(0, 0, {}),
                                          stats(0, 0, {}), past_record(c.has_past, c.past_hits));
    EXPECT_EQ(got["hits_pct_change"].dump(), c.want.dump());
  }
}

}  // namespace
}  // namespace quellor::analytics
