// Database optimization over HTTP on both backends: POST /api/db/optimize and the two task
// types through POST /api/tasks/run (pruning of old change events, the operations of each mode,
// the counters and the auto-optimize status), and the scheduler's automatic run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Runs each test once per backend. The tests share one flow and branch on mysql() where the
// reported operations differ.
class MaintenanceOptimize : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
  bool mysql() const { return GetParam() == "mysql"; }
};

// Takes a whole statement, whose first column in the first row must be an integer, such as a
// COUNT.
std::int64_t count_of(server::ServerApp& app, const std::string& sql) {
  return app.db->with_conn(
      [&](storage::Connection& c) { return c.execute(sql).rows.at(0)[0].as_int().value(); });
}

// Adds 2^doublings change events recorded `age_sec` ago (one row, then the table's rows of that
// age copied onto themselves).
void add_change_events(server::ServerApp& app, double age_sec, int doublings) {
  // Computed once and bound to every statement below. The copying finds its rows by exact equality
  // with this value, so a second clock reading would match nothing.
  const double ep = now_epoch() - age_sec;
  app.db->write_txn([&](storage::Connection& c) {
    c.execute(
        "INSERT INTO signal_change_events (node_id, freq_mhz, freq_bucket, band, subband, "
        "match_tag, prev_power_db, power_db, delta_db, abs_delta_db, hits, recorded_at, "
        "recorded_epoch) VALUES ('rx', 100.0, 20000, '1-1000 MHz', '100-300 MHz', 'T', -60, "
        "-55, 5, 5, 1, 'x', ?)",
        {ep});
    // Each pass doubles the rows of this age: 2 passes give 1, 2, 4 and 14 passes give 16,384.
    // Rows added earlier with another age have a different epoch and are not copied.
    for (int i = 0; i < doublings; ++i) {
      c.execute(
          "INSERT INTO signal_change_events (node_id, freq_mhz, freq_bucket, band, subband, "
          "match_tag, prev_power_db, power_db, delta_db, abs_delta_db, hits, recorded_at, "
          "recorded_epoch) SELECT node_id, freq_mhz, freq_bucket, band, subband, match_tag, "
          "prev_power_db, power_db, delta_db, abs_delta_db, hits, recorded_at, recorded_epoch "
          "FROM signal_change_events WHERE recorded_epoch = ?",
          {ep});
    }
  });
}

// Both ages lie a full day from the limit, so the time a test takes cannot move a row across it.
constexpr double kOld = 15 * 86400.0;     // beyond the 14-day retention
constexpr double kRecent = 13 * 86400.0;  // within it
// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. The type
// is passed on unchanged, in whatever case the caller wrote it.
Json run_task(const TestServer& s, const std::string& type) {
  auto r = http_request("POST", s.url("/api/tasks/run"), Json{{"task_type", type}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body);
}

// Returns the keys in iteration order, so comparing the result checks their order as well as their
// presence.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_P(MaintenanceOptimize, ManualRunPrunesOldChangeEventsAndRecordsTheRun) {
  TestServer s(on_backend(GetParam()));
  add_change_events(s.app(), kOld, 2);     // 4 old
  add_change_events(s.app(), kRecent, 1);  // 2 recent
  // Subscribed before the request, so that its event is waiting in the queue when the test reads
  // it at the end.
  auto q = s.app().broker->subscribe();

  auto r = http_request("POST", s.url("/api/db/optimize"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = Json::parse(r.body);
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"task_id", "ok", "backend", "operations", "elapsed_ms",
                                      "optimized_at", "optimize_runs", "perf"}));
  EXPECT_EQ(j["backend"], GetParam());
  EXPECT_EQ(j["optimize_runs"], 1);
  EXPECT_EQ(j["perf"]["optimize_runs"], 1);
  EXPECT_EQ(j["perf"]["last_optimize_at"], j["optimized_at"]);
  // SQLite's list does not mention the pruning, though the count below shows that the old rows go
  // there too. Only MySQL reports it, as the first entry.
  Json expected_ops = Json::array(
      {"PRAGMA optimize", "wal_checkpoint(TRUNCATE)", "VACUUM", "PRAGMA shrink_memory"});
  if (mysql()) {
    expected_ops = Json::array({"PRUNED 4 old change_events"});
    for (const char* t :
         {"signals", "nodes", "history_snapshots", "match_hit_history", "node_history_snapshots",
          "node_match_hit_history", "signal_history_archive", "signal_change_events"}) {
      expected_ops.push_back(std::string("ANALYZE ") + t);
    }
  }
  // Arrays compare element by element, so the order of the operations is fixed as well.
  EXPECT_EQ(j["operations"], expected_ops);
  // Of the 4 + 2 rows only the two recent ones remain, on either backend.
  EXPECT_EQ(count_of(s.app(), "SELECT COUNT(*) FROM signal_change_events"), 2);

  const Json tasks = Json::parse(http_request("GET", s.url("/api/tasks")).body);
  EXPECT_EQ(tasks["tasks"][0]["task_type"], "DB_OPTIMIZE");
  // The duration differs from run to run, so the expected text is built from the number in the
  // response, formatted with py_float_repr to give the same digits.
  EXPECT_EQ(tasks["tasks"][0]["summary"], "Optimized " + std::string(mysql() ? "MYSQL" : "SQLITE") +
                                              " in " +
                                              py_float_repr(j["elapsed_ms"].get<double>()) + " ms");
  EXPECT_EQ(tasks["auto_optimize"]["runs"], 1);
  EXPECT_EQ(tasks["auto_optimize"]["last_run_at"], j["optimized_at"]);
  // The run itself must leave nothing pending, or the scheduler would see work to do again.
  EXPECT_EQ(tasks["auto_optimize"]["pending_changes"], false);

  auto ev = q->pop(5.0);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev, "event: update\ndata: {\"type\": \"optimize\", \"auto\": false}\n\n");
}

// The automatic run on SQLite names no pruning and compacts only a file that is mostly free;
// on MySQL it prunes at most 10,000 rows and skips the analysis, while the manual run takes up
// to 100,000.
TEST_P(MaintenanceOptimize, AutomaticRunIsBounded) {
  TestServer s(on_backend(GetParam()));
  // Sent in lower case, yet the task comes back with the upper-case name. Nothing is old enough to
  // prune yet, so this run shows the bare list of operations.
  const Json quiet = run_task(s, "auto_optimize");
  EXPECT_EQ(quiet["task"]["label"], "AUTO_OPTIMIZE");
  EXPECT_EQ(quiet["task"]["summary"],
            "Auto-optimized " + std::string(mysql() ? "MYSQL" : "SQLITE") + " in " +
                py_float_repr(quiet["result"]["elapsed_ms"].get<double>()) + " ms");
  if (mysql()) {
    EXPECT_EQ(quiet["result"]["operations"],
              Json::array({"CACHE_RELIEF + INNODB_ONLINE_SKIP_ANALYZE"}));
  } else {
    EXPECT_EQ(quiet["result"]["operations"],
              Json::array({"PRAGMA optimize", "wal_checkpoint(PASSIVE)", "PRAGMA shrink_memory"}));
  }

  // More than the 10,000 rows one automatic run may prune on MySQL, so a remainder is left for the
  // manual run.
  add_change_events(s.app(), kOld, 14);  // 16,384 old
  // Zero doublings add a single row, the one that has to survive every run.
  add_change_events(s.app(), kRecent, 0);
  const Json pruning = run_task(s, "AUTO_OPTIMIZE");
  if (mysql()) {
    EXPECT_EQ(pruning["result"]["operations"],
              Json::array(
                  {"PRUNED 10000 old change_events", "CACHE_RELIEF + INNODB_ONLINE_SKIP_ANALYZE"}));
    // 16,384 old rows - 10,000 pruned + 1 recent = 6,385.
    EXPECT_EQ(count_of(s.app(), "SELECT COUNT(*) FROM signal_change_events"), 6385);
    const Json manual = run_task(s, "DB_OPTIMIZE");
    // The remaining 6,384 old rows fit into one manual run. Only the first entry is compared,
    // since the ANALYZE entries follow it.
    EXPECT_EQ(manual["result"]["operations"][0], "PRUNED 6384 old change_events");
  } else {
    // Every old row goes, in chunks; the file is then mostly free pages, so it is compacted.
    EXPECT_EQ(pruning["result"]["operations"],
              Json::array({"PRAGMA optimize", "wal_checkpoint(PASSIVE)", "wal_checkpoint(TRUNCATE)",
                           "VACUUM", "PRAGMA shrink_memory"}));
  }
  EXPECT_EQ(count_of(s.app(), "SELECT COUNT(*) FROM signal_change_events"), 1);
  // A total equal to the number of rows inside the retention period proves that the survivor is
  // the recent row and not a leftover old one.
  EXPECT_EQ(count_of(s.app(), "SELECT COUNT(*) FROM signal_change_events"),
            count_of(s.app(), "SELECT COUNT(*) FROM signal_change_events WHERE recorded_epoch > " +
                                  std::to_string(now_epoch() - 14 * 86400.0)));
}

// The scheduler runs AUTO_OPTIMIZE once data changed, and not again until it changes again.
TEST_P(MaintenanceOptimize, SchedulerOptimizesOnlyAfterChanges) {
  TestServer s(on_backend(GetParam()));
  // Counts finished automatic runs. A run still in progress is left out, so its status and summary
  // are final when checked, and a failed run shows its summary.
  auto auto_runs = [&] {
    int n = 0;
    const Json tasks = Json::parse(http_request("GET", s.url("/api/tasks")).body);
    for (const Json& t : tasks["tasks"]) {
      if (t["task_type"] == "AUTO_OPTIMIZE" && t["status"] != "RUNNING") {
        // The scheduler's own label names the backend, unlike the plain AUTO_OPTIMIZE of a run
        // started through /api/tasks/run.
        EXPECT_EQ(t["label"],
                  std::string("Auto-Optimize (") + (mysql() ? "MYSQL" : "SQLITE") + ")");
        EXPECT_EQ(t["status"], "DONE") << t["summary"];
        ++n;
      }
    }
    return n;
  };
  // Polls up to 200 times with 50 ms pauses, so at least 10 seconds pass before it gives up. It
  // returns a fresh count, which lets the caller notice too few runs as well as too many.
  auto wait_for_runs = [&](int n) {
    for (int i = 0; i < 200 && auto_runs() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return auto_runs();
  };
  // The version starts above the last optimized one, so the first check runs.
  ASSERT_EQ(http_request("POST", s.url("/api/db/auto_optimize"), R"({"interval_sec": 0.5})").status,
            200);
  ASSERT_EQ(wait_for_runs(1), 1) << http_request("GET", s.url("/api/tasks")).body;
  const Json status = Json::parse(http_request("GET", s.url("/api/tasks")).body)["auto_optimize"];
  EXPECT_EQ(status["pending_changes"], false);
  EXPECT_EQ(status["runs"], 1);
  // Several intervals without a change: no further run.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  // The pause of 1.6 s spans three intervals of 0.5 s, each a chance for an unwanted second run.
  EXPECT_EQ(auto_runs(), 1);
  ASSERT_EQ(http_request("POST", s.url("/api/ingest"),
                         R"({"node_id":"rx","signals":[{"freq_mhz":100.1,"power_db":-50}]})")
                .status,
            200);
  // The ingest is the only change since the first run, so exactly one more run is expected.
  EXPECT_EQ(wait_for_runs(2), 2);
  ASSERT_EQ(http_request("POST", s.url("/api/db/auto_optimize"), R"({"interval_sec": 0})").status,
            200);
}

INSTANTIATE_TEST_SUITE_P(Backends, MaintenanceOptimize, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
