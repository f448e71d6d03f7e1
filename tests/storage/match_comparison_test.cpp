// Match hits versus past on both backends: the live `signals` table against history rows
// written directly with SQL (baseline modes, duplicates, scopes, node baselines, selection and
// the timeline limits).
#include "analytics/match_comparison.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage_test_support.hpp"

namespace quellor::analytics {
namespace {

using storage::Connection;
using storage::Params;
using storage::SignalDatabase;
using storage::Value;
using storage::testing_support::BackendTest;
using storage::testing_support::open_db;

// Fills a database with known rows, asks compute_match_hits_comparison for its JSON document and
// checks the values in it. The fixture's insert helpers write live signals and, where a test needs
// a past, snapshots with their history rows; compare() then runs the request. Row ages, snapshot
// times and the request's clock all derive from the constant below, so results do not depend on
// when the tests run. Four tests share the rows of seed_main, so a change there shifts expected
// numbers in several places. The suite runs once per backend, and both must give the same
// documents.
constexpr double kNow = 1'700'000'000.0;

// Tag and hits are Values so that a row can hold NULL there. The one power figure fills the
// current, previous, average and minimum columns alike; only the peak is set apart.
struct SignalSpec {
  const char* node;
  Value tag;
  Value hits;
  double power;
  double peak;
  const char* status;
  // Seconds before kNow. Age and status together decide between receiving and passed: an ACTIVE
  // row passes by growing old, a FADED one counts as passed even at age 0.
  double age_sec;
};

class MatchComparisonTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to stop by itself
    // before it opens a database.
    if (!scratch_) return;  // skipped
    db_ = open_db(config());
  }
  void TearDown() override {
    // The database handle is closed before the base class takes down what it set up for the test.
    db_.reset();
    BackendTest::TearDown();
  }

  // Each call is a write transaction of its own. Rows are therefore stored in call order, which
  // the duplicate B rows of seed_main rely on.
  void sql(const std::string& text, const Params& params = {}) {
    db_->write_txn([&](Connection& c) { c.execute(text, params); });
  }
  void insert_signals(const std::vector<SignalSpec>& rows) {
    std::vector<Params> params;
    for (const SignalSpec& s : rows) {
      const double seen = kNow - s.age_sec;
      // Thirteen values, in the order of the placeholders below; band, subband and the two text
      // times are literals in the statement. First and last seen get the same epoch.
      params.push_back({100.0 + next_bucket_ / 1000.0, next_bucket_, s.power, s.power, s.power,
                        s.peak, s.power, s.hits, s.tag, s.status, s.node, seen, seen});
      // The counter runs on across calls, so no two rows of a test share a bucket and none can
      // collide on node and bucket. The first row gets bucket 1 at 100.001 MHz.
      ++next_bucket_;
    }
    db_->write_txn([&](Connection& c) {
      c.execute_many(
          "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
          "avg_power_db, peak_power_db, min_power_db, hits, match_tag, status, node_id, "
          "first_seen, last_seen, first_seen_epoch, last_seen_epoch) VALUES (?, ?, "
          "'1-1000 MHz', '1-100 MHz', ?, ?, ?, ?, ?, ?, ?, ?, ?, 't', 't', ?, ?)",
          params);
    });
  }
  // The id is given rather than generated, because the tests name snapshots by number and epoch_of
  // derives the time from it.
  void insert_snapshot(std::int64_t id, const std::string& label) {
    sql("INSERT INTO history_snapshots (id, label, source, created_at, created_epoch) "
        "VALUES (?, ?, 'TEST', 't', ?)",
        {id, label, epoch_of(id)});
  }
  // A match_hit_history row, or a node_match_hit_history row when `node` is given.
  void insert_tag_history(std::int64_t snapshot, const char* node, const char* tag,
                          std::int64_t signals, std::int64_t hits, Value avg_power) {
    // The two tables feed different scopes: rows without a node are the past of the all-nodes
    // comparison, rows with one the past of that node's own comparison. A node row does not add to
    // the all-nodes past.
    if (node) {
      sql("INSERT INTO node_match_hit_history (snapshot_id, node_id, match_tag, signal_count, "
          "total_hits, avg_power_db, recorded_epoch) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {snapshot, node, tag, signals, hits, avg_power, epoch_of(snapshot)});
    } else {
      sql("INSERT INTO match_hit_history (snapshot_id, match_tag, signal_count, total_hits, "
          "avg_power_db, recorded_epoch) VALUES (?, ?, ?, ?, ?, ?)",
          {snapshot, tag, signals, hits, avg_power, epoch_of(snapshot)});
    }
  }
  // Totals of one node in one snapshot, the source of the `past` block in node_overviews. They are
  // independent of the tag rows, so a test has to keep the two in step itself.
  void insert_node_history(std::int64_t snapshot, const char* node, std::int64_t signals,
                           std::int64_t hits, double avg_power) {
    sql("INSERT INTO node_history_snapshots (snapshot_id, node_id, total_signals, total_hits, "
        "avg_power_db, recorded_epoch) VALUES (?, ?, ?, ?, ?, ?)",
        {snapshot, node, signals, hits, avg_power, epoch_of(snapshot)});
  }
  // Later ids get later times, 100 seconds apart, so order by id and order by time agree. Snapshot
  // 5 lies at kNow - 99500; ids have to stay below 1000 to remain in the past.
  static double epoch_of(std::int64_t snapshot) {
    return kNow - 100000.0 + 100.0 * static_cast<double>(snapshot);
  }

  // Signals: node n1 has tag A (one row receiving, one passed by age, hits 0 counting 1);
  // node n2 has tag B (receiving) and an empty tag (NEW, faded, hits NULL counting 1).
  // Snapshots #1..#5; A was seen in #2 (10 hits) and #4 (20 hits), GONE and B in #5, where B
  // has two rows (99 hits, then 3 hits: the later one counts). n1 has node rows in #5, n3 only
  // history, n4 only a `nodes` row.
  void seed_main() {
    // Live hits come to 5 + 1 for A, 3 for B and 1 for the empty tag, 10 in all.
    insert_signals({{"n1", "A", 5, -60.0, -55.0, "ACTIVE", 10.0},
                    {"n1", "A", 0, -70.0, -70.0, "ACTIVE", 1000.0},
                    {"n2", "B", 3, -50.0, -45.0, "ACTIVE", 0.0},
                    {"n2", "", Value(), -85.0, -85.0, "FADED", 0.0}});
    sql("INSERT INTO nodes (node_id, last_seen) VALUES ('n4', 't')");
    // The label has 21 characters, more than a timeline label shows, and starts with a two-byte
    // one, so a cut by bytes would differ from a cut by characters. The literal is split because
    // `\x9c` would otherwise take the following "be" as further hex digits.
    insert_snapshot(1,
                    "\xC3\x9c"
                    "berwachung-Lauf-lang");  // "Überwachung-Lauf-lang"
    for (int id = 2; id <= 5; ++id) insert_snapshot(id, "s" + std::to_string(id));
    insert_tag_history(2, nullptr, "A", 2, 10, -62.0);
    insert_tag_history(4, nullptr, "A", 4, 20, -64.0);
    insert_tag_history(5, nullptr, "GONE", 1, 7, -70.0);
    // Order matters: the 99-hit row goes in first and must lose to the next one. Were the two
    // added up, B would have 102 past hits instead of 3.
    insert_tag_history(5, nullptr, "B", 9, 99, -99.0);
    insert_tag_history(5, nullptr, "B", 1, 3, -52.0);
    // A has no all-nodes row in #5, only this one. Against #5 it is therefore new in the ALL scope
    // but has 4 past hits within n1.
    insert_tag_history(5, "n1", "A", 1, 4, -61.0);
    insert_node_history(5, "n1", 1, 4, -61.0);
    insert_node_history(5, "n3", 2, 6, -66.0);
  }

  // Overrides the clock of every request, so ages are measured from kNow; the other fields stay as
  // the test set them or at their defaults.
  Json compare(MatchComparisonRequest req) {
    req.now_ep = kNow;
    return compute_match_hits_comparison(*db_, req);
  }

  // For lookups where order does not matter; a tag that came twice would keep only its last row.
  // Use tags_in_order to check the sorting.
  static std::map<std::string, Json> rows_by_tag(const Json& doc) {
    std::map<std::string, Json> out;
    for (const Json& r : doc["comparison"]) out[r["match_tag"].get<std::string>()] = r;
    return out;
  }
  static std::vector<std::string> tags_in_order(const Json& rows) {
    std::vector<std::string> out;
    for (const Json& r : rows) out.push_back(r["match_tag"].get<std::string>());
    return out;
  }

  std::unique_ptr<SignalDatabase> db_;
  int next_bucket_ = 1;
};

TEST_P(MatchComparisonTest, WithoutSnapshotsEverythingIsNew) {
  insert_signals(
      {{"n1", "A", 5, -60.0, -55.0, "ACTIVE", 10.0}, {"n2", "B", 2, -50.0, -50.0, "ACTIVE", 10.0}});
  const Json doc = compare({});

  // The keys are compared as a sequence, so their order in the document is part of the check, not
  // just their presence.
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "generated_at", "node_id", "available_nodes", "node_overviews", "per_node_details",
                "compare_mode", "baseline_snapshot_id", "baseline_label", "available_matches",
                "selected_matches", "comparison", "totals", "timeline", "snapshots"}));
  EXPECT_EQ(doc["generated_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(doc["node_id"], "ALL");
  EXPECT_EQ(doc["compare_mode"], "previous");
  EXPECT_TRUE(doc["baseline_snapshot_id"].is_null());
  EXPECT_EQ(doc["baseline_label"], "No Past Data Stored Yet");
  EXPECT_EQ(doc["snapshots"], Json::array());
  ASSERT_EQ(doc["comparison"].size(), 2u);
  // With no baseline each tag counts as new at +100 percent. The dump tells 0.0 from an integer 0,
  // which a plain JSON comparison would treat as equal.
  for (const Json& r : doc["comparison"]) {
    EXPECT_EQ(r["past_hits"].dump(), "0.0");
    EXPECT_EQ(r["trend"], "NEW_MATCH");
    EXPECT_EQ(r["pct_change"], 100.0);
  }
  EXPECT_EQ(doc["timeline"]["labels"], Json::array({"NOW (Live)"}));
  EXPECT_EQ(doc["timeline"]["series"][0]["hits_series"], Json::parse("[5]"));
  ASSERT_EQ(doc["node_overviews"].size(), 2u);
  for (const Json& node : doc["node_overviews"]) {
    EXPECT_EQ(node["past"], empty_node_past_baseline("No Past Data Stored Yet"));
    // Every field whose name ends in `_trend` must say NO_PAST, whichever fields there are; the
    // deltas beside them are not checked here.
    for (auto it = node["vs_past"].begin(); it != node["vs_past"].end(); ++it) {
      if (it.key().ends_with("_trend")) {
        EXPECT_EQ(*it, "NO_PAST") << it.key();
      }
    }
  }
}

struct ModeCase {
  const char* mode;
  std::optional<std::int64_t> snapshot_id;
  // Can differ from the requested mode, since an unknown snapshot id falls back to "previous".
  const char* want_mode;
  // Json rather than a number, because the average and maximum modes have no single baseline
  // snapshot and report null.
  Json want_id;
  const char* want_label;
  // tag -> {past_hits, trend, pct_change}
  std::map<std::string, std::tuple<double, std::string, double>> rows;
};

TEST_P(MatchComparisonTest, BaselineModes) {
  seed_main();
  // Percentages are relative to the past: A has 6 live hits, so against 20 it is (6 - 20) / 20 =
  // -70, against the average of 15 it is -60. A past of 0 gives +100 if there are live hits, and
  // STEADY with 0 if there are none, as for GONE against #4. A case may list only some of the
  // tags.
  const ModeCase cases[] = {
      {"previous",
       {},
       "previous",
       5,
       "Previous: #5 (s5)",
       {{"A", {0.0, "NEW_MATCH", 100.0}},
        {"B", {3.0, "STEADY", 0.0}},
        {"GONE", {7.0, "GONE_SINCE_PAST", -100.0}},
        {"NEW", {0.0, "NEW_MATCH", 100.0}}}},
      {"snapshot",
       4,
       "snapshot",
       4,
       "Snapshot #4 (s4)",
       {{"A", {20.0, "LOWERING", -70.0}},
        {"B", {0.0, "NEW_MATCH", 100.0}},
        {"GONE", {0.0, "STEADY", 0.0}},
        {"NEW", {0.0, "NEW_MATCH", 100.0}}}},
      {"snapshot",
       999,
       "previous",
       5,
       "Previous: #5 (s5)",
       {{"A", {0.0, "NEW_MATCH", 100.0}}, {"GONE", {7.0, "GONE_SINCE_PAST", -100.0}}}},
      // A occurs in 2 of the 5 snapshots: (10 + 20) / 2; snapshots without it add no zero.
      {"past_avg",
       {},
       "past_avg",
       nullptr,
       "All-Past Average (5 snapshots)",
       {{"A", {15.0, "LOWERING", -60.0}},
        {"B", {3.0, "STEADY", 0.0}},
        {"GONE", {7.0, "GONE_SINCE_PAST", -100.0}}}},
      {"past_max",
       {},
       "past_max",
       nullptr,
       "All-Past Max (5 snapshots)",
       {{"A", {20.0, "LOWERING", -70.0}}, {"B", {3.0, "STEADY", 0.0}}}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.snapshot_id.value_or(0)));
    MatchComparisonRequest req;
    req.compare_mode = c.mode;
    req.snapshot_id = c.snapshot_id;
    const Json doc = compare(req);
    EXPECT_EQ(doc["compare_mode"], c.want_mode);
    EXPECT_EQ(doc["baseline_snapshot_id"], c.want_id);
    EXPECT_EQ(doc["baseline_label"], c.want_label);
    auto rows = rows_by_tag(doc);
    for (const auto& [tag, want] : c.rows) {
      SCOPED_TRACE(tag);
      // Stops the test on a missing tag, as rows[tag] below would otherwise insert an empty entry
      // and report a misleading difference.
      ASSERT_TRUE(rows.contains(tag));
      EXPECT_EQ(rows[tag]["past_hits"].dump(), Json(std::get<0>(want)).dump());
      EXPECT_EQ(rows[tag]["trend"], std::get<1>(want));
      EXPECT_EQ(rows[tag]["pct_change"].dump(), Json(std::get<2>(want)).dump());
    }
  }
}

TEST_P(MatchComparisonTest, RowsTotalsAndTimelineOfTheAllScope) {
  seed_main();
  MatchComparisonRequest req;
  // Echoed as requested, yet the rows cover all nodes together and carry the node id "ALL".
  req.node_id = "ALL_SEPARATED";
  const Json doc = compare(req);
  EXPECT_EQ(doc["node_id"], "ALL_SEPARATED");
  EXPECT_EQ(doc["available_matches"], Json::parse(R"(["A","B","GONE","NEW"])"));
  EXPECT_EQ(doc["selected_matches"], doc["available_matches"]);
  // By current + past hits: GONE 7, then A and B with 6 each by tag, then NEW 1.
  EXPECT_EQ(tags_in_order(doc["comparison"]), (std::vector<std::string>{"GONE", "A", "B", "NEW"}));
  EXPECT_EQ(doc["comparison"][2],
            Json::parse(R"({"node_id":"ALL","match_tag":"B","current_hits":3,"past_hits":3.0,
              "delta_hits":0.0,"pct_change":0.0,"current_signals":1,"past_signals":1.0,
              "receiving_count":1,"passed_count":0,"current_avg_power_db":-50.0,
              "past_avg_power_db":-52.0,"power_delta_db":2.0,"power_trend":"RISING",
              "current_peak_power_db":-45.0,"trend":"STEADY"})"));
  // The average of -60 and -70 is -65, and the peak is the higher of -55 and -70. A is missing
  // from #5, so it has no past power to compare with.
  const Json a = doc["comparison"][1];
  EXPECT_EQ(a["current_hits"], 6);  // hits 5 and 0 (counting 1)
  EXPECT_EQ(a["receiving_count"], 1);
  EXPECT_EQ(a["passed_count"], 1);
  EXPECT_EQ(a["current_avg_power_db"], -65.0);
  EXPECT_EQ(a["current_peak_power_db"], -55.0);
  EXPECT_TRUE(a["past_avg_power_db"].is_null());
  EXPECT_EQ(a["power_trend"], "NO_PAST");
  EXPECT_EQ(doc["comparison"][3]["passed_count"], 1);  // FADED though seen now
  // Past hits are 7 for GONE and 3 for B. Comparing the text also fixes the key order and which
  // numbers are integers.
  EXPECT_EQ(doc["totals"].dump(),
            R"({"current_hits":10,"past_hits":10.0,"delta_hits":0.0,"matches_compared":4})");
  // A label is the snapshot number and the first 14 characters of its name; the umlaut counts as
  // one. Oldest comes first and the live column last, while the snapshot list further down runs
  // newest first.
  EXPECT_EQ(doc["timeline"]["labels"],
            Json::array({"#1 \xC3\x9c"
                         "berwachung-La",
                         "#2 s2", "#3 s3", "#4 s4", "#5 s5", "NOW (Live)"}));
  EXPECT_EQ(doc["timeline"]["series"],
            Json::parse(R"([{"match_tag":"GONE","hits_series":[0,0,0,0,7,0]},
                            {"match_tag":"A","hits_series":[0,10,0,20,0,6]},
                            {"match_tag":"B","hits_series":[0,0,0,0,3,3]},
                            {"match_tag":"NEW","hits_series":[0,0,0,0,0,1]}])"));
  std::vector<std::int64_t> ids;
  for (const Json& s : doc["snapshots"]) ids.push_back(s["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(doc["snapshots"][0]["source"], "TEST");
  EXPECT_TRUE(doc["snapshots"][0].contains("band_2000_6000_hits"));
}

TEST_P(MatchComparisonTest, NodesTheirBaselinesAndScopes) {
  seed_main();
  const Json doc = compare({});
  // The union of three sources: n1 and n2 have live signals, n3 only history and n4 only its
  // `nodes` row. The blocks below are indexed in this order.
  EXPECT_EQ(doc["available_nodes"], Json::parse(R"(["n1","n2","n3","n4"])"));
  ASSERT_EQ(doc["node_overviews"].size(), 4u);
  const Json& n1 = doc["node_overviews"][0];
  EXPECT_EQ(n1["node_id"], "n1");
  EXPECT_EQ(n1["current"]["label"], "n1");
  EXPECT_EQ(n1["current"]["count"], 2);
  EXPECT_EQ(n1["receiving"]["label"], "n1 RECEIVING");
  EXPECT_EQ(n1["receiving"]["count"], 1);
  EXPECT_EQ(n1["passed"]["label"], "n1 PASSED");
  EXPECT_EQ(n1["passed"]["count"], 1);
  EXPECT_EQ(n1["past"]["has_past"], true);
  EXPECT_EQ(n1["past"]["total_hits"], 4);
  // 6 live hits against 4 are +2, or 50 percent of the past; 2 signals against 1 are rising.
  EXPECT_EQ(n1["vs_past"]["hits_delta"], 2.0);
  EXPECT_EQ(n1["vs_past"]["hits_pct_change"], 50.0);
  EXPECT_EQ(n1["vs_past"]["signals_trend"], "RISING");
  // History gives n3 a past power of -66, but without live rows there is no current power to set
  // against it, so the power trend is NO_PAST as well.
  const Json& n3 = doc["node_overviews"][2];  // history only
  EXPECT_EQ(n3["current"]["count"], 0);
  EXPECT_TRUE(n3["current"]["avg_power_db"].is_null());
  EXPECT_EQ(n3["vs_past"]["hits_pct_change"], -100.0);
  EXPECT_EQ(n3["vs_past"]["power_trend"], "NO_PAST");
  const Json& n4 = doc["node_overviews"][3];  // `nodes` row only
  EXPECT_EQ(n4["past"]["has_past"], false);
  EXPECT_EQ(n4["receiving"]["label"], "n4 RECEIVING");

  // Per-node blocks compare with the node's own tag history.
  ASSERT_EQ(doc["per_node_details"].size(), 4u);
  const Json& d1 = doc["per_node_details"][0];
  EXPECT_EQ(d1["node_id"], "n1");
  EXPECT_EQ(d1["comparison"][0]["node_id"], "n1");
  EXPECT_EQ(d1["comparison"][0]["past_hits"], 4.0);
  EXPECT_EQ(d1["comparison"][0]["trend"], "RISING");
  EXPECT_EQ(d1["comparison"][0]["pct_change"], 50.0);
  // GONE is missing here because its history exists only in the all-nodes table.
  EXPECT_EQ(doc["per_node_details"][1]["available_matches"], Json::parse(R"(["B","NEW"])"));
  EXPECT_EQ(doc["per_node_details"][3]["comparison"], Json::array());

  // A wider window makes n1's older row receiving.
  MatchComparisonRequest wide;
  wide.active_window_sec = 2000.0;
  EXPECT_EQ(compare(wide)["node_overviews"][0]["receiving"]["count"], 2);

  struct ScopeCase {
    const char* requested;
    const char* echoed;
    std::vector<std::string> tags;
  };
  // The requested id is trimmed, and an empty one means ALL. An unknown id is no error: it is
  // echoed with an empty comparison, while the node list and timeline labels stay complete.
  const ScopeCase scopes[] = {
      {" n1 ", "n1", {"A"}},
      {"", "ALL", {"GONE", "A", "B", "NEW"}},
      {"N1", "N1", {}},        // node ids compare exactly
      {"ghost", "ghost", {}},  // no such node
  };
  for (const ScopeCase& s : scopes) {
    SCOPED_TRACE(s.requested);
    MatchComparisonRequest req;
    req.node_id = s.requested;
    const Json scoped = compare(req);
    EXPECT_EQ(scoped["node_id"], s.echoed);
    EXPECT_EQ(tags_in_order(scoped["comparison"]), s.tags);
    EXPECT_EQ(scoped["available_nodes"].size(), 4u);
    if (s.tags.empty()) {
      EXPECT_EQ(scoped["available_matches"], Json::array());
      EXPECT_EQ(scoped["totals"].dump(),
                R"({"current_hits":0,"past_hits":0.0,"delta_hits":0.0,"matches_compared":0})");
      EXPECT_EQ(scoped["timeline"]["labels"].size(), 6u);
      EXPECT_EQ(scoped["timeline"]["labels"].back(), "NOW (Live)");
      EXPECT_EQ(scoped["timeline"]["series"], Json::array());
    } else {
      EXPECT_EQ(scoped["comparison"][0]["node_id"], s.echoed);
    }
  }
}

TEST_P(MatchComparisonTest, Selection) {
  seed_main();
  using Tags = std::vector<std::string>;
  // Entries are trimmed and blank ones dropped, and the result follows the order of the available
  // tags, not of the request. Naming only unknown tags selects nothing, whereas a list of blanks
  // acts like no selection and takes all.
  const std::pair<std::optional<Tags>, Tags> cases[] = {
      {Tags{"A", "", "B", " "}, Tags{"A", "B"}},
      {Tags{"B", " A ", "nothing-like-it"}, Tags{"A", "B"}},
      {Tags{"nothing-like-it"}, Tags{}},
      {Tags{"", " "}, Tags{"A", "B", "GONE", "NEW"}},
      {std::nullopt, Tags{"A", "B", "GONE", "NEW"}},
  };
  for (const auto& [selection, want] : cases) {
    MatchComparisonRequest req;
    req.selected_matches = selection;
    const Json doc = compare(req);
    EXPECT_EQ(doc["selected_matches"], Json(want));
    EXPECT_EQ(doc["available_matches"].size(), 4u);
    EXPECT_EQ(doc["comparison"].size(), want.size());
  }
}

// 14 snapshots and 13 tags over more signal rows than one streamed block holds.
TEST_P(MatchComparisonTest, TimelineLimitsAcrossStreamedBlocks) {
  std::vector<SignalSpec> rows;
  std::vector<std::string> tags;
  for (int t = 0; t < 13; ++t)
    tags.push_back("T" + std::string(t < 10 ? "0" : "") + std::to_string(t));
  for (int t = 0; t < 13; ++t) {
    // T00 gets 190 rows of one hit and T12 gets 202, so no two tags tie and the ranking is fixed.
    // The sum is 13 * 190 + 78 = 2548; a row lost or read twice between blocks would change it.
    for (int i = 0; i < 190 + t; ++i) {
      rows.push_back({"n1", tags[t].c_str(), 1, -60.0, -60.0, "ACTIVE", 0.0});
    }
  }
  insert_signals(rows);
  for (int id = 1; id <= 14; ++id) insert_snapshot(id, "snap-" + std::to_string(id));
  insert_tag_history(1, nullptr, "T12", 1, 50, -60.0);  // before the timeline's window
  insert_tag_history(14, nullptr, "T12", 1, 60, -60.0);

  const Json doc = compare({});
  EXPECT_EQ(doc["totals"]["current_hits"], 2548);
  EXPECT_EQ(doc["totals"]["matches_compared"], 13);
  const Json& labels = doc["timeline"]["labels"];
  // The last 12 snapshots, #3 to #14, and the live column.
  ASSERT_EQ(labels.size(), 13u);
  EXPECT_EQ(labels[0], "#3 snap-3");
  EXPECT_EQ(labels[11], "#14 snap-14");
  const Json& series = doc["timeline"]["series"];
  ASSERT_EQ(series.size(), 12u);
  EXPECT_EQ(series[0]["match_tag"], "T12");
  // Eleven zeros for #3 to #13, then 60 from #14 and the 202 live hits. The 50 hits of #1 appear
  // nowhere.
  EXPECT_EQ(series[0]["hits_series"], Json::parse("[0,0,0,0,0,0,0,0,0,0,0,60,202]"));
  EXPECT_EQ(series[11]["match_tag"], "T01");  // T00, with the fewest hits, has no series
  EXPECT_EQ(series[11]["hits_series"].size(), 13u);
}

// Each value becomes the test parameter, so every test above runs once per backend and carries the
// backend's name in its own.
INSTANTIATE_TEST_SUITE_P(Backends, MatchComparisonTest, ::testing::Values("sqlite", "mysql"),
                         storage::testing_support::backend_name);

}  // namespace
}  // namespace quellor::analytics
