// Missing signals over 24 hours and the saved reports over HTTP on both backends: STILL GONE by
// completed sweeps only, one entry per node and bucket, the CSV export, one computation for
// concurrent identical requests, the report round trip through its files, replacing and
// skipping saves, path safety, failed file writes and the scheduler's archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/gone_window.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

namespace fs = std::filesystem;

// Checks how signals that stop being received are listed, exported and archived as daily
// noon-to-noon reports, using a real server on each backend. Data comes from two sources: ingested
// passes, where the server itself must detect the disappearance, and rows inserted by SQL at fixed
// times inside one window of 2024, which make exact counts and clock times possible. A saved
// report is then followed through the reply, the database record, the two files and the downloads,
// which must all agree. Saving again, saving by task and saving by the scheduler run against the
// same table and directory.
constexpr const char* kSave = "/api/reports/gone_24h/save";
// Without a usable `id` this answers the listing, with one the stored record, and with `download`
// also set the report's file.
constexpr const char* kReports = "/api/reports/gone_24h";

// 2024-05-01 12:00 on UTC+02:00.
const analytics::GoneWindow kWindow = analytics::resolve_noon_to_noon_window("2024-05-01", 120, 0);
// Name of the window's two files without the extension. The times in it are local noon, not UTC:
// at +02:00 the window starts at 10:00Z.
const std::string kBase = "gone_report_2024-05-01_1200_to_2024-05-02_1200";

// Binary mode keeps line endings as they are, which the byte-for-byte comparisons need. A file
// that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GoneRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }

  // The body is parsed and returned for an expected error status too, so error replies can be
  // checked the same way.
  static Json get(TestServer& s, const std::string& path, long want = 200) {
    auto r = http_request("GET", s.url(path));
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return Json::parse(r.body);
  }
  static Json post(TestServer& s, const std::string& path, const std::string& body,
                   long want = 200) {
    auto r = http_request("POST", s.url(path), body);
    EXPECT_EQ(r.status, want) << path << " " << body << " " << r.body;
    return Json::parse(r.body);
  }
  // Sends one pass of a node. A frequency left out of `freqs` is how a test makes a signal miss
  // that sweep.
  static void ingest(TestServer& s, const std::string& node, int pass,
                     const std::vector<double>& freqs) {
    // Starts as an array so that an empty `freqs` would be sent as [] and not as null.
    Json sigs = Json::array();
    for (double f : freqs)
      sigs.push_back({{"freq_mhz", f}, {"power_db", -60.0}, {"last_pass", pass}});
    post(s, "/api/ingest", Json{{"node_id", node}, {"signals", sigs}}.dump());
  }
  static void sql(TestServer& s, const std::string& text, const storage::Params& params = {}) {
    s.app().db->write_txn([&](storage::Connection& c) { c.execute(text, params); });
  }
  // The table name is joined into the statement because a name cannot be bound as a parameter;
  // pass only fixed names.
  static std::int64_t count_rows(TestServer& s, const std::string& table) {
    return s.app().db->with_conn([&](storage::Connection& c) {
      return *c.execute("SELECT COUNT(*) FROM " + table).rows.at(0)[0].as_int();
    });
  }
  // The heartbeat is the present time even though the seeded window lies in 2024; only the id and
  // the sweep number are up to the caller.
  static void node(TestServer& s, const std::string& id, std::int64_t sweep) {
    sql(s,
        "INSERT INTO nodes (node_id, last_seen, last_sweep_id, last_heartbeat_epoch) "
        "VALUES (?, 'x', ?, ?)",
        {id, sweep, now_epoch()});
  }
  // Bucket and frequency are given separately and must agree: the seeded rows use frequency times
  // 100, so 433.92 becomes 43392. The text dates are the dummies 'x' and 'y', which leaves the
  // epoch columns to carry the times. The band text is the same for each row, also for 1575.42
  // MHz, so do not build a band filter check on it.
  static void signal(TestServer& s, const std::string& node_id, std::int64_t bucket, double freq,
                     std::int64_t sweep, const std::string& status, double last_seen) {
    sql(s,
        "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
        "avg_power_db, peak_power_db, min_power_db, first_seen, last_seen, first_seen_epoch, "
        "last_seen_epoch, node_id, last_sweep_id, status) VALUES (?, ?, '1-1000 MHz', "
        "'400-500 MHz', -61.5, -61.5, -61.5, -55.25, -70.0, 'x', 'y', ?, ?, ?, ?, ?)",
        {freq, bucket, last_seen - 600.0, last_seen, node_id, sweep, status});
  }
  // `at` is when the event happened, `last_seen` the last detection before it and `absent` the
  // seconds between them for a return. The values are bound in column order, around the literals
  // in the statement.
  static void event(TestServer& s, const std::string& node_id, std::int64_t bucket, double freq,
                    const std::string& type, double at, double last_seen, double absent) {
    sql(s,
        "INSERT INTO signal_presence_events (node_id, freq_mhz, freq_bucket, band, subband, "
        "match_tag, event_type, power_db, avg_power_db, peak_power_db, hits, event_at, "
        "event_epoch, last_seen_at, last_seen_epoch, absent_sec) VALUES (?, ?, ?, '1-1000 MHz', "
        "'400-500 MHz', 'NEW', ?, -62.0, -63.0, -58.0, 4, 'x', ?, 'y', ?, ?)",
        {node_id, freq, bucket, type, at, last_seen, absent});
  }
  // The window's fixture: a signal that disappeared and came back (live, present again), one
  // that disappeared and whose row is gone, a faded one without events, and an event outside.
  static void seed_window(TestServer& s) {
    const double t0 = kWindow.start_epoch;
    node(s, "rx-1", 10);
    node(s, "rx-2", 5);
    signal(s, "rx-1", 43392, 433.92, 10, "ACTIVE", t0 + 7200);
    // Last detected 20000 s after noon, at 17:33:20 local time, and has no event: the report has
    // to find this one from the signal row alone.
    signal(s, "rx-2", 157542, 1575.42, 5, "PASSED", t0 + 20000);
    // Goes off at 13:00 and returns at 14:00. Its last detection was at t0 + 3500, so the absence
    // is 7200 - 3500 = 3700 s.
    event(s, "rx-1", 43392, 433.92, "DISAPPEARED", t0 + 3600, t0 + 3500, 0.0);
    event(s, "rx-1", 43392, 433.92, "RETURNED", t0 + 7200, t0 + 3500, 3700.0);
    // Goes off at 15:00, but no signals row is inserted for this bucket, which stands for a signal
    // deleted since.
    event(s, "rx-1", 86810, 868.1, "DISAPPEARED", t0 + 10800, t0 + 10000, 0.0);
    // Ten seconds before the window opens, so it must not be counted; the disappearances inside
    // the window are two, not three.
    event(s, "rx-1", 86810, 868.1, "DISAPPEARED", t0 - 10, t0 - 20, 0.0);
  }
};

TEST_P(GoneRoutes, StillGoneOnlyAfterCompletedSweepsAndOneEntryPerSignal) {
  TestServer s(on_backend(GetParam()));
  ingest(s, "rx-1", 1, {100.0, 200.0});
  // Only 100 MHz is sent from here on, so 200 MHz starts to miss sweeps at pass 2.
  for (int pass = 2; pass <= 4; ++pass) ingest(s, "rx-1", pass, {100.0});
  // Sweep 4 is in progress: 200 MHz missed sweeps 2 and 3 only, although the node's sweep
  // number is 3 ahead of it.
  Json doc = get(s, "/api/signals/gone?all_time=1");
  EXPECT_EQ(doc["count"], 0);
  EXPECT_EQ(doc["still_gone_count"], 0);
  EXPECT_EQ(doc["event_log"].size(), 0u);

  ingest(s, "rx-1", 5, {100.0});  // completes sweep 4: the third missed one
  doc = get(s, "/api/signals/gone");
  ASSERT_EQ(doc["count"], 1) << doc.dump();
  EXPECT_EQ(doc["currently_off"][0]["freq_mhz"], 200.0);
  EXPECT_EQ(doc["disappear_events"], 1);
  ASSERT_EQ(doc["event_log"].size(), 1u);
  EXPECT_EQ(doc["event_log"][0]["event"], "OFF");
  EXPECT_EQ(doc["node_counts"]["rx-1"], 1);
  // The filter takes the band without its unit, although the stored band text ends in MHz.
  const Json filtered = get(s, "/api/signals/gone?node_id=rx-1&band=1-1000");
  EXPECT_EQ(filtered["count"], 1);
  EXPECT_EQ(filtered["event_log"].size(), 1u);
  const Json literal = get(s, "/api/signals/gone?node_id=all&band=Other");  // a node named "all"
  EXPECT_EQ(literal["count"], 0);
  EXPECT_EQ(literal["event_log"].size(), 0u);
  EXPECT_EQ(literal["per_node"].size(), 0u);
  // The list of nodes ignores the filters, so it still names rx-1 when nothing matches.
  EXPECT_EQ(literal["nodes"], Json::array({"rx-1"}));

  ingest(s, "rx-1", 6, {100.0, 200.0});                                     // back
  // Passes 7, 8 and 9 are the three missed sweeps; pass 10 is needed to complete the ninth.
  for (int pass = 7; pass <= 10; ++pass) ingest(s, "rx-1", pass, {100.0});  // gone again
  doc = get(s, "/api/signals/gone?view_mode=presence_24h");
  // The same signal has now disappeared twice but stays one entry, with the repeats in its own
  // counters: two disappearances and one return give a timeline of three.
  EXPECT_EQ(doc["unique_signals"], 1);
  EXPECT_EQ(doc["still_gone_count"], 1);
  EXPECT_EQ(doc["signals"].size(), 0u);  // the table is for reports only
  ASSERT_EQ(doc["per_node"].size(), 1u);
  // A reference into `doc`, valid only until `doc` is assigned again.
  const Json& item = doc["per_node"][0]["longest_missing"].at(0);
  EXPECT_EQ(item["freq_mhz"], 200.0);
  EXPECT_EQ(item["disappear_count"], 2);
  EXPECT_EQ(item["return_count"], 1);
  EXPECT_EQ(item["timeline"].size(), 3u);
  EXPECT_EQ(item["timeline"][1]["type"], "RETURNED");
  ASSERT_EQ(doc["event_log"].size(), 3u);
  EXPECT_EQ(doc["event_log"][0]["event"], "OFF");
  EXPECT_EQ(doc["event_log"][1]["event"], "ON");

  auto csv = http_request("GET", s.url("/api/export/gone_csv"));
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8");
  // The window depends on when the test runs, so the expected name is built from the dates in the
  // JSON answer.
  EXPECT_EQ(csv.headers["content-disposition"],
            "attachment; filename=\"quellor_gone_" +
                doc["window"]["window_date"].get<std::string>() + "_1200_to_" +
                doc["window"]["next_date"].get<std::string>() + "_1200.csv\"");
  EXPECT_EQ(csv.body.substr(0, csv.body.find("\r\n")),
            "window_1200_to_1200,time_24h,event,freq_mhz,node_id,band,match_tag,last_seen_24h,"
            "absent_sec");
  // One header line and three events, each ended by a newline.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 4);
}

TEST_P(GoneRoutes, ConcurrentIdenticalRequestsShareOneComputation) {
  TestServer s(on_backend(GetParam()));
  seed_window(s);
  auto& gone = *s.app().ctx->gone;
  constexpr int kRequests = 4;
  // The first computation holds until the other requests wait for it (bounded, so that a
  // fault shows as a wrong count rather than a hang).
  gone.set_before_compute([&gone] {
    // One request computes, so only three can wait, hence kRequests - 1. The bound is 2000 waits
    // of 10 ms, about 20 s.
    for (int i = 0; i < 2000 && gone.waiting() < kRequests - 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string path = "/api/signals/gone?window_date=2024-05-01&tz_offset_min=120";
  // Sized up front, so each thread fills its own slot without a lock.
  std::vector<HttpResult> results(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { results[i] = http_request("GET", s.url(path)); });
  }
  for (auto& t : threads) t.join();
  // Removed before the request for another key further down: that computation would have no one
  // waiting for it and would sit in the hook for the full 20 s.
  gone.set_before_compute({});
  // No baseline is needed, because the data was seeded by SQL and no earlier request could have
  // computed anything.
  EXPECT_EQ(gone.computations(), 1);
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, results[0].body);
  }
  EXPECT_EQ(http_request("GET", s.url(path)).body, results[0].body);  // cached
  EXPECT_EQ(gone.computations(), 1);
  get(s, path + "&hour_idx=3");  // another key
  // The selected hour is part of the cache key, so changing it alone brings a second computation.
  EXPECT_EQ(gone.computations(), 2);
}

TEST_P(GoneRoutes, ReportRoundTripThroughItsFiles) {
  TestServer s(on_backend(GetParam()));
  seed_window(s);
  // Subscribed before the save, so that the event the save publishes reaches this queue.
  auto events = s.app().broker->subscribe();
  Json saved = post(s, kSave, R"({"window_date": "2024-05-01", "tz_offset_min": 120})");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  auto ev = events->pop(1.0);
  ASSERT_TRUE(ev.has_value());
  // The exact text of the server-sent event, including the blank line that ends it.
  EXPECT_EQ(*ev, "event: update\ndata: {\"type\": \"gone_report_24h\", \"report_id\": " +
                     saved["report_id"].dump() + "}\n\n");
  EXPECT_EQ(saved["skipped"], false);
  EXPECT_EQ(saved["window_date"], "2024-05-01");
  EXPECT_EQ(saved["tz_label"], "UTC+02:00");
  // Only rx-2's signal is still gone. The two returned ones are 433.92 MHz, which is live again,
  // and 868.1 MHz, whose row no longer exists.
  EXPECT_EQ(saved["still_gone_count"], 1);
  EXPECT_EQ(saved["returned_count"], 2);
  // Counts logged events only, at 13:00 and 15:00. The unlogged loss on rx-2 shows in the item
  // count and the log, but not here.
  EXPECT_EQ(saved["disappear_events"], 2);
  EXPECT_EQ(saved["return_events"], 1);
  EXPECT_EQ(saved["unique_signals"], 3);
  const fs::path dir = s.dir() / "reports";
  EXPECT_EQ(saved["file_csv_path"], (dir / (kBase + ".csv")).string());
  EXPECT_EQ(saved["file_json_path"], (dir / (kBase + ".json")).string());
  const std::string id = std::to_string(saved["report_id"].get<std::int64_t>());

  // The CSV file is the download, byte for byte; so is the JSON file, which is the report.
  auto csv =
      http_request("GET", s.url(std::string(kReports) + "?id=" + id + "&format=CSV&download=1"));
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers["content-disposition"], "attachment; filename=\"" + kBase + ".csv\"");
  // The format name is accepted in upper case, and the download equals the stored file.
  EXPECT_EQ(csv.body, read_file(dir / (kBase + ".csv")));
  // With no format given, the download is the JSON file.
  auto json = http_request("GET", s.url(std::string(kReports) + "?id=" + id + "&download=yes"));
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.headers["content-disposition"], "attachment; filename=\"" + kBase + ".json\"");
  EXPECT_EQ(json.body, read_file(dir / (kBase + ".json")));
  const Json report = Json::parse(json.body);
  // Parsing and writing again with an indent of two gives the same bytes, so the file keeps its
  // key order and layout.
  EXPECT_EQ(json.body, report.dump(2));
  const Json record = get(s, std::string(kReports) + "?id=" + id);
  // Without `download` the answer is the database record with the report nested in it, which must
  // match what the file holds.
  EXPECT_EQ(record["report"], report);
  EXPECT_EQ(record["source"], "MANUAL");
  EXPECT_EQ(record["start_iso"], "2024-05-01T10:00:00Z");
  // The record offers the parsed report and must not also carry the raw text column.
  EXPECT_FALSE(record.contains("report_json"));

  // What the report holds: every item, newest last detection first, the complete log.
  EXPECT_EQ(report["view_mode"], "presence_24h");
  EXPECT_EQ(report["chart_sort"], "most_flapping");
  ASSERT_EQ(report["signals"].size(), 3u);
  // Last detections lie 20000 s, 10000 s and 7200 s after noon, which gives the order rx-2, 868.1
  // MHz, 433.92 MHz.
  EXPECT_EQ(report["signals"][0]["node_id"], "rx-2");
  EXPECT_EQ(report["signals"][0]["presence_state"], "STILL GONE");
  EXPECT_EQ(report["signals"][1]["freq_mhz"], 868.1);  // row deleted: RETURNED
  EXPECT_EQ(report["signals"][1]["presence_state"], "RETURNED");
  // With no signals row behind the item there is no id to give, so it is 0.
  EXPECT_EQ(report["signals"][1]["id"], 0);
  // For a returned signal this is the length of the finished absence, 3700 s, not the time up to
  // now.
  EXPECT_EQ(report["signals"][2]["gone_for_sec"], 3700.0);
  std::vector<std::string> log;
  for (const Json& e : report["event_log"])
    log.push_back(e["event"].get<std::string>() + "@" + e["event_hm"].get<std::string>());
  // Newest first, in the report's local time. The window has three logged events; the fourth entry
  // is rx-2's, placed at its last detection (20000 s is 5 h 33 min 20 s after noon).
  EXPECT_EQ(log, (std::vector<std::string>{"OFF@17:33:20", "OFF@15:00:00", "ON@14:00:00",
                                           "OFF@13:00:00"}));
  // The header and the four log entries.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 5);
  EXPECT_NE(
      csv.body.find(
          "2024-05-01 12:00 -> 2024-05-02 12:00 (UTC+02:00),2024-05-01 14:00:00,ON,433.92,rx-1"),
      std::string::npos)
      << csv.body;
  const Json& rx2 = report["per_node"][1];
  EXPECT_EQ(rx2["node_id"], "rx-2");
  // Hours count from noon: 20000 / 3600 is 5.55, so the loss falls into slot 5, from 17:00 to
  // 18:00. The last detection lies in the same hour, which is why that slot also counts as online.
  EXPECT_EQ(rx2["hourly_disappeared"][5], 1);  // missing without a logged event
  EXPECT_EQ(rx2["hourly_online"][5], 1);

  // Listing and its parameters.
  Json list = get(s, std::string(kReports) + "?limit=1000&id=abc");
  // An `id` that is not a number is ignored and the listing is answered instead of an error.
  ASSERT_EQ(list["reports"].size(), 1u);
  EXPECT_EQ(list["reports"][0]["id"], saved["report_id"]);
  EXPECT_EQ(list["reports"][0]["unique_signals"], 3);
  EXPECT_EQ(get(s, std::string(kReports) + "?id=999999", 404),
            Json({{"error", "Report not found"}}));
}

TEST_P(GoneRoutes, OnDemandSaveReplacesAutomaticSaveNever) {
  TestServer s(on_backend(GetParam()));
  seed_window(s);
  const std::string body = R"({"window_date": "2024-05-01", "tz_offset_min": 120})";
  Json first = post(s, kSave, body);
  // Changes the window between the two saves: a third disappearance, one minute after noon, tells
  // new content from old.
  event(s, "rx-1", 99, 999.0, "DISAPPEARED", kWindow.start_epoch + 60, kWindow.start_epoch, 0.0);
  Json second = post(s, kSave, body);
  EXPECT_EQ(second["report_id"], first["report_id"]);
  EXPECT_EQ(second["disappear_events"], 3);
  // The second save overwrites the window's row and keeps its id, so links to the report stay
  // valid.
  EXPECT_EQ(count_rows(s, "gone_reports_24h"), 1);
  const std::string id = std::to_string(first["report_id"].get<std::int64_t>());
  const Json stored = get(s, std::string(kReports) + "?id=" + id);
  EXPECT_EQ(stored["report"]["disappear_events"], 3);
  EXPECT_EQ(stored["created_at"], second["created_at"]);

  // An automatic save of that window writes nothing.
  const fs::path csv_file = s.dir() / "reports" / (kBase + ".csv");
  // Moved an hour back so that a rewrite would show even where file times are coarse. The time is
  // read back afterwards because the file system may round what was set.
  fs::last_write_time(csv_file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(csv_file);
  Json task = post(
      s, "/api/tasks/run",
      R"({"task_type": "AUTO_GONE_REPORT_24H", "params": {"window_date": "2024-05-01", "tz_offset_min": 120}})");
  // Compared as a whole object, so a skipped save must not report any counts or file paths.
  EXPECT_EQ(task["result"], Json({{"ok", true},
                                  {"skipped", true},
                                  {"report_id", first["report_id"]},
                                  {"window_date", "2024-05-01"},
                                  {"next_date", "2024-05-02"}}));
  EXPECT_EQ(task["task"]["summary"],
            "24h Report 2024-05-01 12:00->2024-05-02 12:00 (skipped — already archived)");
  // The whole record is compared, so neither the content nor the creation time may have changed.
  EXPECT_EQ(get(s, std::string(kReports) + "?id=" + id), stored);
  EXPECT_EQ(fs::last_write_time(csv_file), stamp);

  // A new window: automatic first, then on demand, which takes it over.
  Json auto_saved = post(
      s, "/api/tasks/run",
      R"({"task_type": "AUTO_GONE_REPORT_24H", "params": {"window_date": "2024-05-02", "tz_offset_min": 120}})");
  // The seeded events all lie in the first window, so this one is saved with zero gone and zero
  // returned.
  ASSERT_EQ(auto_saved["result"]["skipped"], false);
  const Json auto_id = auto_saved["result"]["report_id"];
  EXPECT_EQ(auto_saved["task"]["summary"],
            "Saved 24h Report #" + auto_id.dump() +
                " (2024-05-02 12:00->2024-05-03 12:00 | Gone:0 Ret:0)");
  EXPECT_EQ(get(s, std::string(kReports) + "?id=" + auto_id.dump())["source"], "AUTO_1200");
  Json manual = post(s, kSave, R"({"window_date": "2024-05-02", "tz_offset_min": 120})");
  EXPECT_EQ(manual["report_id"], auto_id);
  // Same row, new source: saving on demand marks an automatic report as manual.
  EXPECT_EQ(get(s, std::string(kReports) + "?id=" + auto_id.dump())["source"], "MANUAL");
  EXPECT_EQ(count_rows(s, "gone_reports_24h"), 2);
}

TEST_P(GoneRoutes, WindowDatesThatCouldNameFilesAreRefusedAndNothingIsWritten) {
  TestServer s(on_backend(GetParam()));
  seed_window(s);
  // Includes a day that does not exist (February 2024 has 29 days) and valid dates with something
  // appended, so checking only the first ten characters would not be enough.
  const char* bad[] = {"2024-02-30", "../../../tmp/x", "2024-05-01/../../x", "2024-05-01\\x",
                       "..",         "2024-05-01..",   "tomorrow",           "2024-05-01/"};
  for (const char* date : bad) {
    Json body = {{"window_date", date}};
    Json r = post(s, kSave, body.dump(), 400);
    EXPECT_EQ(r["ok"], false) << date;
    Json task = {{"task_type", "GONE_REPORT_24H"}, {"params", body}};
    // The task route takes the same date by another path and must refuse it as well.
    post(s, "/api/tasks/run", task.dump(), 400);
  }
  // Not even the directory may exist, so the date has to be checked before any file work starts.
  EXPECT_FALSE(fs::exists(s.dir() / "reports"));
  EXPECT_EQ(count_rows(s, "gone_reports_24h"), 0);
  // Searches the server's whole directory, because a file written outside `reports` would escape
  // the check above.
  for (const auto& entry : fs::recursive_directory_iterator(s.dir())) {
    EXPECT_EQ(entry.path().filename().string().find("gone_report"), std::string::npos)
        << entry.path();
  }
  post(s, kSave, "[1]", 400);
  // An empty body counts as no parameters: the current window at offset 0.
  EXPECT_EQ(post(s, kSave, "")["window_date"],
            analytics::resolve_noon_to_noon_window("", 0, now_epoch()).window_date);
}

TEST_P(GoneRoutes, FailedFileWriteKeepsTheReportAndSaysSo) {
  // Two ways to make writing fail: a plain file where the directory should be, and a directory
  // where only the JSON file should go. In the second the CSV name is free, yet its path must be
  // reported as empty too.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> break_dir;
  } cases[] = {
      {"reports_dir_is_a_file", [](const fs::path& d) { std::ofstream(d) << "x"; }},
      {"target_is_a_directory",
       [](const fs::path& d) { fs::create_directories(d / (kBase + ".json")); }},
  };
  for (const Case& c : cases) {
    TestServer s(on_backend(GetParam()));
    seed_window(s);
    c.break_dir(s.dir() / "reports");
    Json saved = post(s, kSave, R"({"window_date": "2024-05-01", "tz_offset_min": 120})");
    EXPECT_EQ(saved["ok"], true) << c.name;
    EXPECT_EQ(saved["file_csv_path"], "") << c.name;
    // The path field carries the warning text when the write failed, so a reader must check for
    // this prefix before using it as a path.
    EXPECT_EQ(saved["file_json_path"].get<std::string>().rfind("disk_write_warning: ", 0), 0u)
        << c.name << " " << saved.dump();
    const Json record = get(s, std::string(kReports) + "?id=" + saved["report_id"].dump());
    EXPECT_EQ(record["file_json_path"], saved["file_json_path"]) << c.name;
    // The database copy is complete, so the report can still be read without its files.
    EXPECT_EQ(record["report"]["unique_signals"], 3) << c.name;
    // In the first case `reports` is a plain file and cannot be listed.
    if (fs::is_directory(s.dir() / "reports")) {
      for (const auto& entry : fs::directory_iterator(s.dir() / "reports")) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
      }
    }
  }
  TestServer none([&](server::ServerConfig& cfg) {
    if (auto f = on_backend(GetParam())) f(cfg);
    // An empty directory setting turns the files off: both paths stay empty and no warning
    // appears, unlike a failed write.
    cfg.reports_dir = "";
  });
  Json saved = post(none, kSave, "{}");
  EXPECT_EQ(saved["file_csv_path"], "");
  EXPECT_EQ(saved["file_json_path"], "");
}

TEST_P(GoneRoutes, SchedulerArchivesTheLastCompletedUtcWindow) {
  TestServer s(on_backend(GetParam()));
  // A pass at the current monotonic time: only the report check (first one at once) is due.
  s.app().task_mgr->scheduler_pass(
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  const std::string date = analytics::last_completed_window_date(now_epoch());
  int archived = 0;
  const Json tasks = get(s, "/api/tasks")["tasks"];
  for (const Json& t : tasks) {
    // The list may hold other kinds of task, so only the report tasks are counted.
    if (t["task_type"] != "AUTO_GONE_REPORT_24H") continue;
    ++archived;
    EXPECT_EQ(t["status"], "DONE") << t.dump();
  }
  EXPECT_EQ(archived, 1) << tasks.dump();
  const Json list = get(s, kReports)["reports"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["window_date"], date);
  EXPECT_EQ(list[0]["source"], "AUTO_1200");
  // The scheduler works with offset 0, so its windows run from noon to noon UTC.
  EXPECT_EQ(list[0]["tz_offset_min"], 0);
}

// The generator puts the backend's name into the test name in place of an index; such names may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, GoneRoutes, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
