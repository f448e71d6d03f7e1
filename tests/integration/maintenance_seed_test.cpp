// Demo seeding over HTTP on both backends: the result and its task, the past snapshots, live
// signals and change events it stores, repeatability across servers, and a second seeding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/gone_window.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

class MaintenanceSeed : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

std::int64_t count_of(TestServer& s, const std::string& sql) {
  return s.app().db->with_conn(
      [&](storage::Connection& c) { return c.execute(sql).rows.at(0)[0].as_int().value(); });
}

// The rows of a query as one text each (values that do not depend on the moment of seeding).
std::vector<std::string> rows_of(TestServer& s, const std::string& sql) {
  return s.app().db->with_conn([&](storage::Connection& c) {
    std::vector<std::string> out;
    for (const storage::Row& r : c.execute(sql).rows) {
      std::string line;
      for (const storage::Value& v : r.values()) line += v.debug_string() + "|";
      out.push_back(line);
    }
    return out;
  });
}

Json seed(TestServer& s) {
  auto r = http_request("POST", s.url("/api/seed_demo"));
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body);
}

TEST_P(MaintenanceSeed, FillsAnEmptyServer) {
  TestServer s(on_backend(GetParam()));
  auto q = s.app().broker->subscribe();
  const double before = now_epoch();
  const Json j = seed(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "task_id", "processed", "coalesced",
                                            "skipped_invalid", "elapsed_ms", "records_per_sec",
                                            "past_snapshots_created", "change_events_seeded"}));
  EXPECT_EQ(j["processed"], 21);
  EXPECT_EQ(j["coalesced"], 21);
  EXPECT_EQ(j["skipped_invalid"], 0);
  EXPECT_EQ(j["past_snapshots_created"], 3);
  const std::int64_t events = j["change_events_seeded"].get<std::int64_t>();
  EXPECT_GE(events, 21 * 3);
  EXPECT_LE(events, 21 * 9);
  // The seeded changes, and those the live ingest itself logged.
  const std::int64_t changes = count_of(s, "SELECT COUNT(*) FROM signal_change_events");
  EXPECT_GE(changes, events);
  EXPECT_LE(changes, events + 21);

  // Every change lies in the current noon-to-noon window (at most half an hour ahead of now).
  const auto window = analytics::resolve_noon_to_noon_window("", 0, before);
  EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM signal_change_events WHERE recorded_epoch >= " +
                            std::to_string(window.start_epoch) +
                            " AND recorded_epoch <= " + std::to_string(now_epoch() + 1800.0)),
            changes);
  EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM signals"), 21);
  EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM nodes"), 3);
  EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM signals WHERE status = 'PASSED'"), 7);

  const Json snaps = Json::parse(http_request("GET", s.url("/api/history/snapshots")).body);
  ASSERT_EQ(snaps["snapshots"].size(), 3u);
  const char* labels[] = {"Past Run -20m", "Past Run -1h", "Past Run -2h"};
  const int totals[] = {21, 21, 20};  // L_BAND_DRIFT is left out two hours back
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(snaps["snapshots"][i]["label"], labels[i]);
    EXPECT_EQ(snaps["snapshots"][i]["source"], "DEMO_PAST");
    EXPECT_EQ(snaps["snapshots"][i]["total_signals"], totals[i]);
  }
  EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM node_history_snapshots"), 9);

  const Json task = Json::parse(http_request("GET", s.url("/api/tasks")).body)["tasks"][0];
  EXPECT_EQ(task["task_type"], "SEED_DEMO");
  EXPECT_EQ(task["summary"], "Seeded 21 signals + 3 past snapshots");
  std::string seen;
  for (int i = 0; i < 6 && seen.find("seed_demo") == std::string::npos; ++i) {
    auto ev = q->pop(5.0);
    if (!ev) break;
    seen = *ev;
  }
  EXPECT_EQ(seen.rfind("event: update\ndata: {\"type\": \"seed_demo\", \"processed\": 21, ", 0), 0u)
      << seen;

  // The views the dashboard opens with have something to show.
  const Json health = Json::parse(http_request("GET", s.url("/api/health")).body);
  EXPECT_EQ(health["nodes"], 3);
  EXPECT_GT(health["receiving_now"].get<int>(), 0);
  const auto changing = http_request("GET", s.url("/api/analytics/changing_24h"));
  ASSERT_EQ(changing.status, 200) << changing.body;
  EXPECT_NE(changing.body.find("rx-harbor"), std::string::npos);
  const auto matches = http_request("GET", s.url("/api/history/matches"));
  ASSERT_EQ(matches.status, 200) << matches.body;
  EXPECT_NE(matches.body.find("ADSB_AIRCRAFT"), std::string::npos);

  // Seeding again adds no past snapshots but the live signals and changes once more.
  const Json again = seed(s);
  EXPECT_EQ(again["past_snapshots_created"], 0);
  EXPECT_EQ(again["processed"], 21);
  EXPECT_EQ(again["change_events_seeded"], events);
  EXPECT_GE(count_of(s, "SELECT COUNT(*) FROM signal_change_events"), changes + events);
  EXPECT_EQ(count_of(s, "SELECT COUNT(*) FROM history_snapshots"), 3);
}

// Two seeded servers hold the same figures; only the times differ.
TEST_P(MaintenanceSeed, TwoServersHoldTheSameData) {
  TestServer a(on_backend(GetParam()));
  TestServer b(on_backend(GetParam()));
  seed(a);
  seed(b);
  const char* queries[] = {
      "SELECT freq_mhz, node_id, power_db, prev_power_db, min_power_db, peak_power_db, lat, lon, "
      "alt, hits, status, match_tag FROM signals ORDER BY freq_mhz, node_id",
      "SELECT node_id, freq_bucket, prev_power_db, power_db, delta_db, abs_delta_db, hits FROM "
      "signal_change_events ORDER BY id",
      "SELECT label, total_signals, total_hits, avg_power_db, peak_power_db FROM "
      "history_snapshots ORDER BY id",
      "SELECT node_id, power_db, hits FROM signal_history_archive ORDER BY id",
  };
  for (const char* sql : queries) {
    const auto rows = rows_of(a, sql);
    EXPECT_FALSE(rows.empty()) << sql;
    EXPECT_EQ(rows, rows_of(b, sql)) << sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MaintenanceSeed, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
