// The most-changing view over HTTP on both backends: swing, extreme moments and direction from
// change rows, the rankings, the hourly figures, the archive and current-row fallbacks, the
// shortlist refinement across several detail batches, the CSV download and the cache.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "analytics/changing_24h.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/rounding.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// The window of 2024-03-01 on UTC starts at 2024-03-01 12:00:00Z.
constexpr double kStart = 1709294400.0;
constexpr const char* kDay = "2024-03-01";

class ChangingRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

struct Change {
  std::string node;
  double freq;
  double prev;
  double power;
  double at;  // seconds after the window start
  std::string tag = "T";
};

void insert_changes(server::ServerApp& app, const std::vector<Change>& rows) {
  app.db->write_txn([&](storage::Connection& c) {
    std::vector<storage::Params> params;
    for (const Change& r : rows) {
      const double delta = r.power - r.prev;
      params.push_back({r.node, r.freq, static_cast<std::int64_t>(r.freq * 200), r.prev, r.power,
                        delta, delta < 0 ? -delta : delta, r.tag, kStart + r.at});
    }
    c.execute_many(
        "INSERT INTO signal_change_events (node_id, freq_mhz, freq_bucket, band, subband, "
        "prev_power_db, power_db, delta_db, abs_delta_db, match_tag, hits, recorded_at, "
        "recorded_epoch) VALUES (?, ?, ?, '1-1000 MHz', 'sb', ?, ?, ?, ?, ?, 1, 'x', ?)",
        params);
  });
}

Json get_json(const TestServer& s, const std::string& query) {
  auto r = http_request("GET", s.url("/api/analytics/changing_24h?" + query));
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body);
}

const Json& node_doc(const Json& doc, const std::string& node) {
  for (const Json& n : doc["by_node"]) {
    if (n["node_id"] == node) return n;
  }
  ADD_FAILURE() << "no node " << node;
  static const Json kNone;
  return kNone;
}

std::vector<double> freqs(const Json& node) {
  std::vector<double> out;
  for (const Json& it : node["top_signals"]) out.push_back(it["freq_mhz"].get<double>());
  return out;
}

// rx-1: 100 MHz one rise -80 -> -70 at 13:10; 200 MHz a fall -60 -> -75 at 14:00 and a rise
// -75 -> -62 at 14:30; 400 MHz three 1 dB steps from 17:00. rx-2: 300 MHz one 0.01 dB step
// (not a change). rx-3: two archive rows of 500 MHz. rx-4: one current row of 600 MHz; a
// current row of rx-1's 100 MHz signal is ignored (the change rows cover it).
void fill_fixture(server::ServerApp& app) {
  insert_changes(app, {{"rx-1", 100.0, -80, -70, 4200},
                       {"rx-1", 200.0, -60, -75, 7200},
                       {"rx-1", 200.0, -75, -62, 9000},
                       {"rx-1", 400.0, -50, -49, 18000},
                       {"rx-1", 400.0, -49, -50, 18060},
                       {"rx-1", 400.0, -50, -49, 18120},
                       {"rx-2", 300.0, -50, -50.01, 3600}});
  app.db->write_txn([&](storage::Connection& c) {
    c.execute(
        "INSERT INTO history_snapshots (label, created_at, created_epoch) VALUES ('s', 'x', ?)",
        {kStart});
    for (auto [power, at] : {std::pair{-70.0, 3600.0}, std::pair{-64.0, 7300.0}}) {
      c.execute(
          "INSERT INTO signal_history_archive (snapshot_id, freq_mhz, band, subband, match_tag, "
          "hits, power_db, avg_power_db, peak_power_db, reception_state, node_id, "
          "recorded_epoch) VALUES (1, 500.0, '1-1000 MHz', 'sb', 'ARC', 2, ?, ?, ?, 'R', "
          "'rx-3', ?)",
          {power, power, power, kStart + at});
    }
    for (auto [node, freq] : {std::pair{"rx-4", 600.0}, std::pair{"rx-1", 100.0}}) {
      c.execute(
          "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
          "avg_power_db, peak_power_db, min_power_db, hits, match_tag, node_id, first_seen, "
          "last_seen, first_seen_epoch, last_seen_epoch) VALUES (?, ?, '1-1000 MHz', 'sb', -60, "
          "-66, -62, -58, -70, 4, 'LIVE', ?, 'a', 'LAST-SEEN', ?, ?)",
          {freq, static_cast<std::int64_t>(freq * 200), node, kStart + 100, kStart + 36000});
    }
  });
}

TEST_P(ChangingRoutes, SwingMomentsRankingsHourlyFiguresAndFallbacks) {
  TestServer s(on_backend(GetParam()));
  fill_fixture(s.app());
  const Json doc = get_json(s, std::string("window_date=") + kDay);

  EXPECT_EQ(doc["available_nodes"], Json::parse(R"(["rx-1","rx-2","rx-3","rx-4"])"));
  EXPECT_EQ(doc["sort_by"], "power_swing_db");
  EXPECT_EQ(doc["unlimited"], true);
  const Json& rx1 = node_doc(doc, "rx-1");
  ASSERT_EQ(rx1["top_signals"].size(), 3u);

  // A single rise: swing 10 at 13:10, hour index 1.
  const Json& a = rx1["top_signals"][1];
  EXPECT_EQ(a["freq_mhz"], 100.0);
  EXPECT_EQ(a["power_swing_db"], 10.0);
  EXPECT_EQ(a["swing_direction"], "LOW->HIGH");
  EXPECT_EQ(a["net_delta_db"], 10.0);
  EXPECT_EQ(a["trend"], "RISING");
  EXPECT_EQ(a["min_power_hhmm"], "13:10");
  EXPECT_EQ(a["hourly_series"][1], 10.0);
  EXPECT_EQ(a["hourly_series"][0], 0.0);
  EXPECT_EQ(a["match_tag"], "T");  // not the current row's tag

  // A fall then a rise: both extremes reached in the first row; the direction follows the net.
  const Json& b = rx1["top_signals"][0];
  EXPECT_EQ(b["freq_mhz"], 200.0);
  EXPECT_EQ(b["rank"], 1);
  EXPECT_EQ(b["power_swing_db"], 15.0);
  EXPECT_EQ(b["min_power_db"], -75.0);
  EXPECT_EQ(b["max_power_db"], -60.0);
  EXPECT_EQ(b["min_power_at"], "2024-03-01T14:00:00Z");
  EXPECT_EQ(b["max_power_at"], "2024-03-01T14:00:00Z");
  EXPECT_EQ(b["swing_span_sec"], 0.0);
  EXPECT_EQ(b["net_delta_db"], -2.0);
  EXPECT_EQ(b["swing_direction"], "HIGH->LOW");
  EXPECT_EQ(b["total_abs_delta_db"], 28.0);
  EXPECT_EQ(b["last_step_db"], 13.0);
  EXPECT_EQ(b["last_change_local"], "2024-03-01 14:30:00");
  EXPECT_EQ(b["hourly_min_series"][2], -75.0);
  EXPECT_EQ(b["hourly_max_series"][2], -60.0);
  EXPECT_EQ(b["hourly_swing_series"][2], 15.0);
  EXPECT_TRUE(b["hourly_min_series"][3].is_null());

  // Node hours: hour 2 holds both rows of 200 MHz.
  const Json& h2 = rx1["hourly_activity"][2];
  EXPECT_EQ(h2["label"], "14:00");
  EXPECT_EQ(h2["events"], 2);
  EXPECT_EQ(h2["total_abs_delta_db"], 28.0);
  EXPECT_EQ(h2["max_abs_delta_db"], 15.0);
  EXPECT_EQ(h2["min_power_db"], -75.0);
  EXPECT_EQ(h2["min_power_local"], "2024-03-01 14:00:00");
  EXPECT_EQ(h2["max_signal_swing_db"], 15.0);
  EXPECT_EQ(h2["rising"], 1);
  EXPECT_EQ(h2["lowering"], 1);
  EXPECT_EQ(rx1["hourly_activity"][0]["events"], 0);
  EXPECT_EQ(rx1["summary"]["total_change_events"], 6);
  EXPECT_EQ(rx1["summary"]["node_min_power_db"], -80.0);
  EXPECT_EQ(rx1["summary"]["top_freq_mhz"], 200.0);

  // A step below 0.05 dB is not a changing signal.
  EXPECT_EQ(node_doc(doc, "rx-2")["summary"]["changing_signals"], 0);

  // Archive: two snapshots 6 dB apart; counted in the hour of the later one.
  const Json& arc = node_doc(doc, "rx-3")["top_signals"].at(0);
  EXPECT_EQ(arc["match_tag"], "ARC");
  EXPECT_EQ(arc["power_swing_db"], 6.0);
  EXPECT_EQ(arc["change_events"], 1);
  EXPECT_EQ(arc["swing_direction"], "LOW->HIGH");
  EXPECT_EQ(arc["hourly_series"][2], 6.0);
  EXPECT_EQ(node_doc(doc, "rx-3")["hourly_activity"][2]["events"], 1);

  // Current row: low -70 (its minimum) since first seen, high -58; step 6 dB from -66.
  const Json& live = node_doc(doc, "rx-4")["top_signals"].at(0);
  EXPECT_EQ(live["power_swing_db"], 12.0);
  EXPECT_EQ(live["start_power_db"], -66.0);
  EXPECT_EQ(live["last_step_db"], 6.0);
  EXPECT_EQ(live["total_abs_delta_db"], 6.0);
  EXPECT_EQ(live["last_change_at"], "LAST-SEEN");
  EXPECT_EQ(live["min_power_at"], "2024-03-01T12:01:40Z");
  EXPECT_EQ(live["hourly_series"][10], 6.0);

  EXPECT_EQ(doc["totals"]["top_changer_node"], "rx-1");
  EXPECT_EQ(doc["totals"]["changing_signals"], 5);

  // Rankings, limits and node filters.
  const std::vector<std::tuple<std::string, std::string, std::vector<double>, std::size_t>> cases{
      {"sort_by=change_events", "change_events", {400.0, 200.0, 100.0}, 3},
      {"sort_by=max_abs_delta_db", "max_abs_delta_db", {200.0, 100.0, 400.0}, 3},
      {"sort_by=total_abs_delta_db", "total_abs_delta_db", {200.0, 100.0, 400.0}, 3},
      {"sort_by=power_swing", "power_swing_db", {200.0, 100.0, 400.0}, 3},
      {"limit=1&sort_by=change_events", "change_events", {400.0}, 3},
      {"limit=-4", "power_swing_db", {200.0, 100.0, 400.0}, 3},
      {"limit=1&unlimited=yes", "power_swing_db", {200.0, 100.0, 400.0}, 3},
  };
  for (const auto& [query, sort, order, summary_count] : cases) {
    const Json d = get_json(s, std::string("window_date=") + kDay + "&" + query);
    EXPECT_EQ(d["sort_by"], sort) << query;
    EXPECT_EQ(freqs(node_doc(d, "rx-1")), order) << query;
    EXPECT_EQ(node_doc(d, "rx-1")["summary"]["changing_signals"], summary_count) << query;
  }
  const Json ghost = get_json(s, std::string("window_date=") + kDay + "&node_id=ghost");
  ASSERT_EQ(ghost["by_node"].size(), 1u);
  EXPECT_EQ(ghost["by_node"][0]["node_id"], "ghost");
  EXPECT_TRUE(ghost["by_node"][0]["top_signals"].empty());
  EXPECT_TRUE(ghost["by_node"][0]["summary"]["node_min_power_db"].is_null());
  const Json one = get_json(s, std::string("window_date=") + kDay + "&node_id=rx-3&band=1-1000");
  ASSERT_EQ(one["by_node"].size(), 1u);
  EXPECT_EQ(one["by_node"][0]["top_signals"].size(), 1u);
  const Json other_band = get_json(s, std::string("window_date=") + kDay + "&band=1000-2000");
  EXPECT_EQ(other_band["totals"]["changing_signals"], 0);

  // The CSV: header and one line per ranked item, node by node.
  auto csv = http_request("GET", s.url(std::string("/api/export/changing_24h_csv?window_date=") +
                                       kDay + "&node_id=rx-1&limit=2"));
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers["content-disposition"],
            "attachment; filename=\"quellor_v2_8_changing_24h_2024-03-01.csv\"");
  const std::string header =
      "node_id,rank,freq_mhz,band,subband,match_tag,power_swing_db,swing_direction,"
      "swing_span_sec,min_power_db,min_power_local,min_power_at,max_power_db,max_power_local,"
      "max_power_at,start_power_db,latest_power_db,net_delta_db,trend,total_abs_delta_db,"
      "max_abs_delta_db,change_events,rising_events,lowering_events,hits,first_change_at,"
      "last_change_at,last_change_local\r\n";
  EXPECT_EQ(csv.body,
            header +
                "rx-1,1,200.0,1-1000 MHz,sb,T,15.0,HIGH->LOW,0.0,-75.0,2024-03-01 14:00:00,"
                "2024-03-01T14:00:00Z,-60.0,2024-03-01 14:00:00,2024-03-01T14:00:00Z,-60.0,-62.0,"
                "-2.0,LOWERING,28.0,15.0,2,1,1,1,2024-03-01T14:00:00Z,2024-03-01T14:30:00Z,"
                "2024-03-01 14:30:00\r\n"
                "rx-1,2,100.0,1-1000 MHz,sb,T,10.0,LOW->HIGH,0.0,-80.0,2024-03-01 13:10:00,"
                "2024-03-01T13:10:00Z,-70.0,2024-03-01 13:10:00,2024-03-01T13:10:00Z,-80.0,-70.0,"
                "10.0,RISING,10.0,10.0,1,1,0,1,2024-03-01T13:10:00Z,2024-03-01T13:10:00Z,"
                "2024-03-01 13:10:00\r\n");
}

// 120 signals on one node, each a fall then a partial rise: only the refinement (three batches
// of at most 50 buckets) finds that both extremes came with the first row.
TEST_P(ChangingRoutes, ShortlistRefinementCoversEveryBatch) {
  TestServer s(on_backend(GetParam()));
  std::vector<Change> rows;
  for (int i = 0; i < 120; ++i) {
    const double low = -80.0 - 0.1 * i;
    const double f = 100.0 + i;
    rows.push_back({"rx-1", f, -70.0, low, 60.0 * i});
    rows.push_back({"rx-1", f, low, -72.0, 60.0 * i + 7200.0, i % 2 ? "LATE" : "T"});
  }
  insert_changes(s.app(), rows);
  const Json doc = get_json(s, std::string("window_date=") + kDay + "&node_id=rx-1");
  const Json& items = node_doc(doc, "rx-1")["top_signals"];
  ASSERT_EQ(items.size(), 120u);
  for (const Json& it : items) {
    const int i = static_cast<int>(it["freq_mhz"].get<double>() - 100.0);
    SCOPED_TRACE(i);
    EXPECT_EQ(it["rank"], 120 - i);
    EXPECT_EQ(it["swing_span_sec"], 0.0);
    EXPECT_EQ(it["start_power_db"], -70.0);
    EXPECT_EQ(it["latest_power_db"], -72.0);
    EXPECT_EQ(it["net_delta_db"], -2.0);
    EXPECT_EQ(it["swing_direction"], "HIGH->LOW");
    EXPECT_EQ(it["last_step_db"], round_to(8.0 + 0.1 * i, 2));
    EXPECT_EQ(it["match_tag"], i % 2 ? "LATE" : "T");
    EXPECT_EQ(it["min_power_at"], it["first_change_at"]);
  }
  // With a limit only the listed ones are refined; the rest of the ranking stays in the summary.
  const Json top = get_json(s, std::string("window_date=") + kDay + "&limit=60");
  EXPECT_EQ(node_doc(top, "rx-1")["top_signals"].size(), 60u);
  EXPECT_EQ(node_doc(top, "rx-1")["top_signals"][59]["swing_direction"], "HIGH->LOW");
  EXPECT_EQ(node_doc(top, "rx-1")["summary"]["changing_signals"], 120);
}

// The extremes are reached again after their first moment, in later hours, and within 0.005 dB:
// the moments are the first rows reaching them, whichever hour holds them.
TEST_P(ChangingRoutes, ExtremeMomentsAreTheFirstRowsReachingThem) {
  TestServer s(on_backend(GetParam()));
  insert_changes(s.app(), {{"rx-1", 100.0, -75.0, -74.0, 3600.0 + 60.0},
                           {"rx-1", 100.0, -74.0, -60.0, 3 * 3600.0 + 120.0},
                           {"rx-1", 100.0, -60.0, -90.0, 5 * 3600.0 + 180.0},
                           {"rx-1", 100.0, -90.0, -60.004, 7 * 3600.0 + 240.0},
                           {"rx-1", 100.0, -60.004, -89.996, 23 * 3600.0 + 300.0, "END"}});
  const Json doc = get_json(s, std::string("window_date=") + kDay);
  const Json& it = node_doc(doc, "rx-1")["top_signals"].at(0);
  EXPECT_EQ(it["max_power_at"], "2024-03-01T15:02:00Z");
  EXPECT_EQ(it["min_power_at"], "2024-03-01T17:03:00Z");
  EXPECT_EQ(it["swing_direction"], "HIGH->LOW");
  EXPECT_EQ(it["start_power_db"], -75.0);
  EXPECT_EQ(it["latest_power_db"], -90.0);  // rounded to 2 decimals
  EXPECT_EQ(it["match_tag"], "END");
}

TEST_P(ChangingRoutes, ClosedWindowsAreReusedAndTheCurrentWindowFollowsIngests) {
  TestServer s(on_backend(GetParam()));
  auto& cache = *s.app().ctx->changing24h;
  insert_changes(s.app(), {{"rx-1", 100.0, -80, -70, 4200}});
  const std::string closed = std::string("window_date=") + kDay;

  get_json(s, closed);
  EXPECT_EQ(cache.computations(), 1);
  insert_changes(s.app(), {{"rx-1", 100.0, -70, -50, 4300}});
  s.app().db->bump_db_version();
  // A closed window ignores the new version; another key computes.
  EXPECT_EQ(node_doc(get_json(s, closed), "rx-1")["summary"]["total_change_events"], 1);
  EXPECT_EQ(cache.computations(), 1);
  get_json(s, closed + "&sort_by=change_events");
  EXPECT_EQ(cache.computations(), 2);

  // The current window: reused while fresh; after an ingest only for 2 s.
  double offset = 0.0;
  cache.set_clock([&offset] { return now_epoch() + offset; });
  get_json(s, "");
  get_json(s, "");
  EXPECT_EQ(cache.computations(), 3);
  offset = 2.5;
  get_json(s, "");
  EXPECT_EQ(cache.computations(), 3);  // no ingest: 4 s apply
  s.app().db->bump_db_version();
  get_json(s, "");
  EXPECT_EQ(cache.computations(), 4);
  offset = 5.0;  // the 4 s are over even without an ingest
  get_json(s, "");
  EXPECT_EQ(cache.computations(), 4);  // stored at +2.5, age 2.5
  offset = 7.0;
  get_json(s, "");
  EXPECT_EQ(cache.computations(), 5);
  // Memory relief empties the cache.
  s.app().db->clear_caches_and_shrink();
  get_json(s, closed);
  EXPECT_EQ(cache.computations(), 6);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChangingRoutes, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
