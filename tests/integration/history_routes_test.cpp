// The history snapshot routes over HTTP on both backends: POST /api/history/snapshot through the
// SNAPSHOT_STORE task (body parameters, task record, the immediate update event, skipped and
// failed snapshots, bad bodies) and GET /api/history/snapshots with its limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/history_snapshots.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

constexpr const char* kStore = "/api/history/snapshot";
constexpr const char* kList = "/api/history/snapshots";

class HistoryRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  // GTEST_SKIP inside SetUp also keeps the test body from running, so without a MySQL server the
  // mysql instances are reported as skipped, not failed.
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

// Inserts one signal per entry of `ages` (seconds since last seen), tag "T<i mod 2>", node
// "rx-<i mod 2>", hits i + 1.
void insert_signals(server::ServerApp& app, const std::vector<double>& ages) {
  // Read once, so that the rows differ in age by exactly the amounts given in `ages`.
  const double now = now_epoch();
  app.db->write_txn([&](storage::Connection& c) {
    for (std::size_t i = 0; i < ages.size(); ++i) {
      const double ep = now - ages[i];
      // Ages live only in the two epoch columns; the text times are the filler 'x'. Frequency and
      // bucket both grow with i, so no two rows share them.
      c.execute(
          "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, "
          "prev_power_db, avg_power_db, peak_power_db, min_power_db, hits, match_tag, "
          "node_id, first_seen, last_seen, first_seen_epoch, last_seen_epoch) VALUES (?, ?, "
          "'1-1000 MHz', 'sb', -60, -60, -60, -60, -60, ?, ?, ?, 'x', 'x', ?, ?)",
          {100.0 + static_cast<double>(i), static_cast<std::int64_t>(i),
           static_cast<std::int64_t>(i + 1), "T" + std::to_string(i % 2),
           "rx-" + std::to_string(i % 2), ep, ep});
    }
  });
}

// Runs a query that yields a single integer; at(0) throws if no row comes back, which fails the
// test.
std::int64_t count_of(server::ServerApp& app, const std::string& sql) {
  return app.db->with_conn(
      [&](storage::Connection& c) { return c.execute(sql).rows.at(0)[0].as_int().value(); });
}

TEST_P(HistoryRoutes, PostStoresThroughTheTaskAndPublishesTheStoredResult) {
  TestServer s(on_backend(GetParam()));
  // Subscribed before the first request, so an event from the skipped snapshot would be first in
  // the queue and break the check on the stored one below.
  auto q = s.app().broker->subscribe();

  // Empty table: skipped, answered 200, recorded with the reason, no event.
  auto skipped = http_request("POST", s.url(kStore));
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(
      skipped.body,
      R"({"task_id":1,"ok":false,"skipped":true,"reason":"No signals available to snapshot."})");

  // With the 600 s window sent below, ages 10 and 400 count as receiving and 1000 does not. Hits
  // are 1 + 2 + 3 = 6, and the tags T0, T1, T0 and nodes rx-0, rx-1, rx-0 give two unique values
  // each.
  insert_signals(s.app(), {10, 400, 1000});
  // Each parameter arrives in a form that has to be normalised: a padded label, a lower-case
  // source, a number as text and 0 for false.
  auto stored = http_request(
      "POST", s.url(kStore),
      R"({"label": "  Evening  ", "source": "manual", "active_window_sec": "600", "archive_signals": 0})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Json answer = Json::parse(stored.body);
  // The time depends on when the test runs, so it is taken from the answer and then required to be
  // the same in the event.
  const std::string created_at = answer.value("created_at", "");
  EXPECT_EQ(stored.body,
            R"({"task_id":2,"ok":true,"snapshot_id":1,"label":"Evening","created_at":")" +
                created_at +
                R"(","total_signals":3,"total_hits":6,"unique_matches":2,"unique_nodes":2})");
  // The first event on the stream is this snapshot's: the skipped one published nothing.
  auto ev = q->pop(5.0);
  ASSERT_TRUE(ev.has_value());
  // The event carries the same result as the HTTP answer but without task_id, and with spaces
  // after colons and commas. The comparison is on exact text, so key order and spacing both
  // matter.
  EXPECT_EQ(*ev,
            "event: update\ndata: {\"type\": \"snapshot\", \"ok\": true, \"snapshot_id\": 1, "
            "\"label\": \"Evening\", \"created_at\": \"" +
                created_at +
                "\", \"total_signals\": 3, \"total_hits\": 6, \"unique_matches\": 2, "
                "\"unique_nodes\": 2}\n\n");

  // The body's window (a number in text) made the 400 s row receiving; no archive was asked.
  Json header = analytics::list_history_snapshots(*s.app().db, 1)[0];
  EXPECT_EQ(header["source"], "MANUAL");
  EXPECT_EQ(header["receiving_count"], 2);
  EXPECT_EQ(count_of(s.app(), "SELECT COUNT(*) FROM signal_history_archive"), 0);

  // Defaults: source TASK, window 300, archive on, label from the moment.
  auto defaults = http_request("POST", s.url(kStore), "{}");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  const Json d = Json::parse(defaults.body);
  EXPECT_EQ(d["task_id"], 3);
  EXPECT_EQ(d["label"], "Snapshot " + d["created_at"].get<std::string>());
  // The list is newest first, so limit 1 now returns the second snapshot.
  header = analytics::list_history_snapshots(*s.app().db, 1)[0];
  EXPECT_EQ(header["source"], "TASK");
  // The same three rows under the default 300 s window: only the one aged 10 s is still inside it.
  EXPECT_EQ(header["receiving_count"], 1);
  // The count was 0 after the first stored snapshot, so all three rows come from this one, one per
  // signal.
  EXPECT_EQ(count_of(s.app(), "SELECT COUNT(*) FROM signal_history_archive"), 3);
  ev = q->pop(5.0);
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(ev->find("\"snapshot_id\": 2"), std::string::npos) << *ev;

  // Tasks are listed newest first: index 2 is the skipped snapshot, 1 the labelled one and 0 the
  // one with defaults.
  Json tasks = Json::parse(http_request("GET", s.url("/api/tasks")).body)["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[2]["task_type"], "SNAPSHOT_STORE");
  EXPECT_EQ(tasks[2]["summary"], "No signals available to snapshot.");
  // The task record keeps the label as it was posted; only the snapshot's own label is trimmed.
  EXPECT_EQ(tasks[1]["label"], "  Evening  ");
  EXPECT_EQ(tasks[1]["summary"], "Stored Snapshot #1 (6 hits, 2 nodes, 2 matches)");
  EXPECT_EQ(tasks[0]["status"], "DONE");
}

TEST_P(HistoryRoutes, BadBodiesAndDatabaseErrors) {
  TestServer s(on_backend(GetParam()));
  for (const char* path : {kStore, kList}) {
    // The == compares pointers, not text. It works because the loop takes `path` from these same
    // constants.
    const auto* route = s.app().ctx->router->find(path == kStore ? "POST" : "GET", path);
    // Has to be an ASSERT, since the lines after it dereference the route.
    ASSERT_NE(route, nullptr) << path << " is not wired into start-up";
    EXPECT_EQ(route->gate, server::http::Gate::Api) << path;
    EXPECT_FALSE(route->ingest_listener) << path;
  }
  auto not_object = http_request("POST", s.url(kStore), "[1]");
  EXPECT_EQ(not_object.status, 400);
  EXPECT_EQ(Json::parse(not_object.body)["error"], "JSON request body must be an object.");

  // Without a signal the snapshot would be skipped with a 200, as in the test above, and the
  // missing table would never cause an error.
  insert_signals(s.app(), {1});
  s.app().db->write_txn([](storage::Connection& c) { c.execute("DROP TABLE match_hit_history"); });
  // Subscribed before the failing request, so an event wrongly sent for it would be popped ahead
  // of the mark_passed one.
  auto q = s.app().broker->subscribe();
  auto failed = http_request("POST", s.url(kStore), R"({"archive_signals": false})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  Json tasks = Json::parse(http_request("GET", s.url("/api/tasks")).body)["tasks"];
  ASSERT_EQ(tasks.size(), 1u);  // the refused body ran no task
  EXPECT_EQ(tasks[0]["status"], "ERROR");
  // The failed store leaves no snapshot header behind, and the list route still answers.
  EXPECT_EQ(Json::parse(http_request("GET", s.url(kList)).body),
            Json::parse(R"({"snapshots":[]})"));
  // The next event on the stream is a later task's: the failed snapshot published nothing.
  ASSERT_EQ(http_request("POST", s.url("/api/signals/mark_passed"), R"({"id": 999999})").status,
            200);
  auto ev = q->pop(5.0);
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(ev->find("\"type\": \"mark_passed\""), std::string::npos) << *ev;
}

TEST_P(HistoryRoutes, ListAnswersNewestFirstWithTheLimitReadAsARoundedInteger) {
  TestServer s(on_backend(GetParam()));
  // One signal is enough to keep the snapshots below from being skipped as empty.
  insert_signals(s.app(), {1});
  // Fixed times one second apart make the newest-first order certain, however quickly the loop
  // runs.
  const double t0 = 1'700'000'000.0;
  for (int i = 0; i < 3; ++i) {
    analytics::store_history_snapshot(*s.app().db, "s" + std::to_string(i), "MANUAL", 300.0, t0 + i,
                                      nullptr, false);
  }
  // Text that is no number falls back to the default, which is large enough for all three rows. 0
  // and -4 are raised to 1. 1.6 rounds to 2, and 2.5 also gives 2, because a half goes to the even
  // neighbour; rounding halves up would return three rows.
  struct Case {
    std::string query;
    std::vector<std::string> labels;
  } cases[] = {
      {"", {"s2", "s1", "s0"}},
      {"?limit=abc", {"s2", "s1", "s0"}},
      {"?limit=0", {"s2"}},
      {"?limit=-4", {"s2"}},
      {"?limit=1.6", {"s2", "s1"}},
      {"?limit=2.5", {"s2", "s1"}},
      {"?limit=1000", {"s2", "s1", "s0"}},
  };
  for (const Case& c : cases) {
    auto r = http_request("GET", s.url(std::string(kList) + c.query));
    ASSERT_EQ(r.status, 200) << c.query;
    const Json body = Json::parse(r.body);
    // The answer object has one key, "snapshots", and nothing beside it.
    ASSERT_EQ(body.size(), 1u) << r.body;
    std::vector<std::string> labels;
    for (const Json& h : body["snapshots"]) labels.push_back(h["label"]);
    EXPECT_EQ(labels, c.labels) << c.query;
  }
  // Every header column, in table order.
  const Json first = Json::parse(http_request("GET", s.url(std::string(kList) + "?limit=1")).body);
  // The expected order is not alphabetical, so this also relies on Json keeping keys in the order
  // they were inserted.
  std::vector<std::string> keys;
  for (auto it = first["snapshots"][0].begin(); it != first["snapshots"][0].end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "label", "source", "created_at", "created_epoch", "total_signals",
                "receiving_count", "passed_count", "total_hits", "avg_power_db", "peak_power_db",
                "band_1_1000_hits", "band_1000_2000_hits", "band_2000_6000_hits"}));
}

// The parameter doubles as the test name's suffix, as in
// Backends/HistoryRoutes.BadBodiesAndDatabaseErrors/sqlite, so a new value may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, HistoryRoutes, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
