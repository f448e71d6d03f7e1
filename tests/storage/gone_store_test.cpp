// The missing-signals view against the database: the window read's query plans (SQLite: no
// sort of the window in the engine's in-memory temp store), the UI-mode caps against the
// uncapped report mode on both backends, and a stored report streamed into its SQLite row.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "analytics/gone_24h.hpp"
#include "analytics/gone_24h_read.hpp"
#include "analytics/gone_reports.hpp"
#include "common/clock.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using namespace testing_support;
using analytics::gone_detail::ReadFilter;

// Fills scratch databases with DISAPPEARED events placed relative to kWindow and checks what the
// missing-signals code reads, counts and stores. The first test judges SQL from window_events_sql
// by its plan alone, without running it; the others go through compute_gone_document and
// save_gone_report_24h and compare counts, epochs and bytes. The expected numbers follow from the
// one-second spacing of insert_events and from its one bucket per event.
const analytics::GoneWindow kWindow = analytics::resolve_noon_to_noon_window("2024-05-01", 0, 0);

// `n` DISAPPEARED events of distinct buckets of node rx-1, one second apart from `start`.
void insert_events(SignalDatabase& db, double start, int n, const std::string& band) {
  std::vector<Params> rows;
  for (int i = 0; i < n; ++i) {
    // Eight values for the eight placeholders, in the order of the SQL below; the last puts
    // last_seen_epoch 30 seconds before the event. Buckets restart at 10000 on each call, so two
    // calls on one database share buckets.
    rows.push_back({std::string("rx-1"), 100.0 + i * 0.01, static_cast<std::int64_t>(10000 + i),
                    band, std::string("x"), std::string("DISAPPEARED"), start + i,
                    start + i - 30.0});
  }
  db.write_txn([&](Connection& c) {
    c.execute_many(
        "INSERT INTO signal_presence_events (node_id, freq_mhz, freq_bucket, band, subband, "
        "event_type, power_db, avg_power_db, peak_power_db, event_at, event_epoch, last_seen_at, "
        "last_seen_epoch) VALUES (?, ?, ?, ?, ?, ?, -60, -60, -60, 'a', ?, 'b', ?)",
        rows);
  });
}

std::vector<std::string> plan(Connection& c, const std::string& sql, std::size_t params) {
  // EXPLAIN QUERY PLAN describes the statement without executing it, so 1.0 serves for each
  // placeholder; only the number of values has to match.
  Params p(params, Value(1.0));
  std::vector<std::string> lines;
  for (const Row& r : c.execute("EXPLAIN QUERY PLAN " + sql, p).rows) {
    lines.push_back(r.at("detail").text());
  }
  return lines;
}

TEST(GoneStore, WindowReadUsesAnEventTimeIndexAndNeverSortsTheWindow) {
  ScratchDb scratch("sqlite");
  auto db = open_db(scratch.config());
  insert_events(*db, kWindow.start_epoch - 86400.0, 3000, "1-1000 MHz");
  insert_events(*db, kWindow.start_epoch, 3000, "1000-2000 MHz");
  for (bool analyzed : {false, true}) {
    // The second pass repeats the checks after ANALYZE, since gathered statistics can make SQLite
    // choose another index. The lease is taken after that transaction, not held across it.
    if (analyzed) db->write_txn([](Connection& c) { c.execute("ANALYZE"); });
    auto lease = db->acquire_conn();
    for (bool node : {false, true}) {
      for (bool band : {false, true}) {
        for (bool limited : {false, true}) {
          ReadFilter f;
          if (node) f.node = "rx-1";
          if (band) f.band = "1000-2000 MHz";
          const std::string sql = analytics::gone_detail::window_events_sql(f, limited);
          // Two window bounds plus one value for each true flag: node and band without a limit
          // gives 2 + 1 + 1 + 0 = 4.
          const auto lines = plan(*lease, sql, 2 + node + band + limited);
          std::string all;
          for (const auto& l : lines) all += l + " | ";
          SCOPED_TRACE(sql + "\n" + all + (analyzed ? " (analyzed)" : ""));
          EXPECT_NE(all.find("USING INDEX idx_spe_"), std::string::npos);
          // SQLite prints > and < in a plan for inclusive bounds too. The closing parenthesis
          // requires the time range to be the last term of the index search.
          EXPECT_NE(all.find("event_epoch>? AND event_epoch<?)"), std::string::npos);
          for (const auto& l : lines) {
            if (l.find("TEMP B-TREE") == std::string::npos) continue;
            // Only UI mode's newest events order runs of equal event_epoch by id.
            EXPECT_TRUE(limited && l == "USE TEMP B-TREE FOR RIGHT PART OF ORDER BY") << l;
          }
        }
      }
    }
  }
}

class GoneStoreBackends : public BackendTest {};

TEST_P(GoneStoreBackends, UiModeReadsTheNewest15000AndCapsItsListsReportModeDoesNot) {
  auto db = open_db(config());
  // These events run from 10 to 15,059 seconds after the start, well inside the window. The 20
  // early ones end 31 seconds before it and reuse the first 20 buckets, so a leak would raise the
  // event count but not the unique count.
  insert_events(*db, kWindow.start_epoch + 10.0, 15050, "1-1000 MHz");
  insert_events(*db, kWindow.start_epoch - 50.0, 20, "1-1000 MHz");  // before the window
  analytics::GoneParams ui;
  ui.window_date = "2024-05-01";
  ui.view_mode = "presence_24h";
  analytics::GoneParams report = ui;
  report.for_report = true;
  const double now = kWindow.end_epoch + 60.0;
  auto u = analytics::compute_gone_document(*db, ui, now);
  auto r = analytics::compute_gone_document(*db, report, now);

  EXPECT_EQ(u->disappear_events, 15000);
  // The log holds indexes into events, newest first. From offset 15049 down to the last kept
  // offset 12550, it spans 15049 - 12550 + 1 = 2500 events.
  EXPECT_EQ(u->event_log.size(), analytics::kGoneUiListCap);
  // The newest 15,000: the 50 oldest events of the window are not read.
  EXPECT_EQ(u->events[u->event_log.back()].event_epoch, kWindow.start_epoch + 10.0 + 12550);
  // The unique count covers the 15,000 events read even though the signals list stays empty, so it
  // cannot be taken from the list's size.
  EXPECT_EQ(u->unique_signals(), 15000);
  EXPECT_TRUE(u->signals.empty());

  EXPECT_EQ(r->disappear_events, 15050);
  EXPECT_EQ(r->event_log.size(), 15050u);
  EXPECT_EQ(r->unique_signals(), 15050);
  EXPECT_EQ(r->signals.size(), 15050u);
  EXPECT_EQ(r->events[r->event_log.front()].event_epoch, kWindow.start_epoch + 10.0 + 15049);
  EXPECT_EQ(r->events[r->event_log.back()].event_epoch, kWindow.start_epoch + 10.0);
}

INSTANTIATE_TEST_SUITE_P(Backends, GoneStoreBackends, ::testing::Values("sqlite", "mysql"),
                         backend_name);

TEST(GoneStore, ReportStreamedIntoItsSqliteRowReadsBackAsItsFile) {
  ScratchDb scratch("sqlite");
  const std::string reports =
      std::filesystem::path(scratch.config().db_path).parent_path() / "reports";
  auto db = std::make_shared<SignalDatabase>(scratch.config(), 5.0, 120.0, reports, 3, 0.0);
  insert_events(*db, kWindow.start_epoch + 10.0, 500, "1-1000 MHz");
  analytics::GoneAnalytics gone(db);
  const Json saved = analytics::save_gone_report_24h(gone, "2024-05-01", 0, "MANUAL", false, 0);
  ASSERT_EQ(saved["unique_signals"], 500);
  auto stored = analytics::load_gone_report_24h(*db, saved["report_id"].get<std::int64_t>());
  ASSERT_TRUE(stored.has_value());
  // Binary mode keeps the bytes as written, because the comparison below is exact.
  std::ifstream in(saved["file_json_path"].get<std::string>(), std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(analytics::gone_report_download_json(*stored), file.str());
  const auto type = db->with_conn([&](Connection& c) {
    return c.execute("SELECT typeof(report_json) FROM gone_reports_24h").rows.at(0)[0].text();
  });
  EXPECT_EQ(type, "blob");  // written in pieces, never bound as one text
}

}  // namespace
}  // namespace quellor::storage
