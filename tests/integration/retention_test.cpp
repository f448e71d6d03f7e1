// Event retention in days on both backends: a manual optimization prunes change events and
// presence events older than the configured days, tens of thousands of rows in one run, and
// without the setting presence events are kept and change events follow the 14-day rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Fills the event tables with rows of chosen ages, runs an optimization over HTTP and counts what
// is left. The helpers write and count through the server's own database object, past the ingest
// route, since rows that are weeks old cannot be made by ingesting. The expected numbers follow
// from the ages and the configured days alone.
class Retention : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

// For queries that return an integer in their first row and column; `at` throws when there is no
// row.
std::int64_t count_of(server::ServerApp& app, const std::string& sql) {
  return app.db->with_conn(
      [&](storage::Connection& c) { return c.execute(sql).rows.at(0)[0].as_int().value(); });
}

// Adds 2^doublings presence events that happened `age_days` ago (one row, then the rows of that
// age copied onto themselves).
void add_presence_events(server::ServerApp& app, double age_days, int doublings) {
  // Computed once and bound to every statement, because the copies below find their rows by exact
  // equality with this epoch. Taking the time again would match nothing.
  const double ep = now_epoch() - age_days * 86400.0;
  app.db->write_txn([&](storage::Connection& c) {
    c.execute(
        "INSERT INTO signal_presence_events (node_id, freq_mhz, freq_bucket, band, subband, "
        "match_tag, event_type, power_db, avg_power_db, peak_power_db, hits, event_at, "
        "event_epoch, last_seen_at, last_seen_epoch, absent_sec) VALUES ('rx', 433.92, 43392, "
        "'1-1000 MHz', '400-500 MHz', 'T', 'DISAPPEARED', -62, -63, -58, 4, 'x', ?, 'y', ?, 0)",
        {ep, ep});
    // Each turn copies all rows of this age, doubling them: 1, 2, 4 and so on, so 15 turns give
    // 32,768. Rows of other ages have another epoch and are not copied.
    for (int i = 0; i < doublings; ++i) {
      c.execute(
          "INSERT INTO signal_presence_events (node_id, freq_mhz, freq_bucket, band, subband, "
          "match_tag, event_type, power_db, avg_power_db, peak_power_db, hits, event_at, "
          "event_epoch, last_seen_at, last_seen_epoch, absent_sec) SELECT node_id, freq_mhz, "
          "freq_bucket, band, subband, match_tag, event_type, power_db, avg_power_db, "
          "peak_power_db, hits, event_at, event_epoch, last_seen_at, last_seen_epoch, absent_sec "
          "FROM signal_presence_events WHERE event_epoch = ?",
          {ep});
    }
  });
}

void add_change_event(server::ServerApp& app, double age_days) {
  app.db->write_txn([&](storage::Connection& c) {
    c.execute(
        "INSERT INTO signal_change_events (node_id, freq_mhz, freq_bucket, band, subband, "
        "match_tag, prev_power_db, power_db, delta_db, abs_delta_db, hits, recorded_at, "
        "recorded_epoch) VALUES ('rx', 100.0, 20000, '1-1000 MHz', '100-300 MHz', 'T', -60, "
        "-55, 5, 5, 1, 'x', ?)",
        {now_epoch() - age_days * 86400.0});
  });
}

TEST_P(Retention, ManualOptimizePrunesEventsOlderThanTheDays) {
  struct Case {
    int retain_days;
    std::int64_t presence_left;  // of 32,768 + 2 + 1
    std::int64_t changes_left;   // of ages 40, 20 and 1 days
  };
  // With 30 days the 31-day presence rows and the 40-day change go. With 0 no presence row goes,
  // and the 14-day rule leaves the 1-day change. With 10 just the 1-day row of each table stays.
  for (const Case& tc : {Case{30, 3, 2}, Case{0, 32771, 1}, Case{10, 1, 1}}) {
    SCOPED_TRACE(tc.retain_days);
    auto backend = on_backend(GetParam());
    // A server for each case, since the exact counts below assume tables that were empty before
    // the rows are added.
    TestServer s([&](server::ServerConfig& c) {
      if (backend) backend(c);
      c.retain_days = tc.retain_days;
    });
    add_presence_events(s.app(), 31, 15);  // 32,768 old
    add_presence_events(s.app(), 29, 1);   // 2 within 30 days
    add_presence_events(s.app(), 1, 0);
    for (double age : {40.0, 20.0, 1.0}) add_change_event(s.app(), age);

    auto r = http_request("POST", s.url("/api/db/optimize"));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json ops = Json::parse(r.body)["operations"];
    // 32,768, 0 and 32,770 for the three cases.
    const std::int64_t pruned = 32771 - tc.presence_left;
    const std::string named = "PRUNED " + std::to_string(pruned) + " old presence_events";
    // The operation must be listed once with the exact number, and a run that prunes nothing must
    // not report `PRUNED 0`.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), Json(named)), pruned > 0 ? 1 : 0) << ops.dump();
    EXPECT_EQ(count_of(s.app(), "SELECT COUNT(*) FROM signal_presence_events"), tc.presence_left);
    EXPECT_EQ(count_of(s.app(), "SELECT COUNT(*) FROM signal_change_events"), tc.changes_left);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Retention, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
