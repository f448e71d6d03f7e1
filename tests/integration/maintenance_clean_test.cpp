// The password-guarded clean over HTTP on both backends: who may clean (body password, header,
// no configured password), what a refusal leaves behind (nothing deleted, an error-ring entry
// and an ERROR task record, no password anywhere), what each option empties, and the sweep
// numbering of a node after a clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// The refusal cases send this with its last letter in the other case, and the log check searches
// for its tail.
constexpr const char* kPassword = "clean-s3cret";
// Compared with the whole response body, so key order and spacing count too.
constexpr const char* kRefused =
    R"({"ok":false,"error":"Unauthorized: invalid or missing DB clean password."})";

// The parameter names the storage backend, so each test runs once per backend and starts servers
// of its own through server().
class MaintenanceClean : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
  // A server with the clean password configured (or none when `password` is null).
  std::unique_ptr<TestServer> server(const char* password = kPassword) {
    // Can be an empty callable, hence the test before it is called. The password is then set on
    // top of whatever the backend configured.
    auto backend = on_backend(GetParam());
    return std::make_unique<TestServer>([backend, password](server::ServerConfig& cfg) {
      if (backend) backend(cfg);
      if (password) {
        cfg.clean_password = password;
      } else {
        // Cleared explicitly, so a value already in the config cannot turn the case without a
        // password into one with a password.
        cfg.clean_password.reset();
      }
    });
  }
};

// The text is pasted after FROM, so a caller may append a condition: "signals WHERE id = 1" counts
// only that row.
std::int64_t count_of(TestServer& s, const std::string& table) {
  return s.app().db->with_conn([&](storage::Connection& c) {
    return c.execute("SELECT COUNT(*) FROM " + table).rows.at(0)[0].as_int().value();
  });
}

// A failed ASSERT returns from this helper only; the calling test is marked as failed but goes on.
void ingest(TestServer& s, const std::string& body) {
  auto r = http_request("POST", s.url("/api/ingest"), body);
  ASSERT_EQ(r.status, 200) << r.body;
}

// Two signals on one node, a change event and a presence event.
void fill(TestServer& s) {
  // Both signals are new here, at 100 and 200 MHz, and make the two rows the tests count later.
  ingest(s, R"({"node_id":"rx-a","signals":[{"freq_mhz":100.0,"power_db":-60},
                                            {"freq_mhz":200.0,"power_db":-70}]})");
  // The same node and frequency again, now 20 dB stronger (-60 to -40). It updates the stored
  // signal and gives the change event, so the signals table still holds two rows.
  ingest(s, R"({"node_id":"rx-a","signals":[{"freq_mhz":100.0,"power_db":-40}]})");
  // Written straight to the table, which gives the tests exactly one presence row to look for
  // after a clean.
  s.app().db->write_txn([](storage::Connection& c) {
    c.execute(
        "INSERT INTO signal_presence_events (node_id, freq_mhz, freq_bucket, band, subband, "
        "match_tag, event_type, power_db, avg_power_db, peak_power_db, hits, event_at, "
        "event_epoch, last_seen_at, last_seen_epoch, absent_sec) VALUES ('rx-a', 1.0, 200, 'b', "
        "'s', 'T', 'DISAPPEARED', -60, -60, -60, 1, 'x', 1.0, 'x', 1.0, 0)");
  });
}

TEST_P(MaintenanceClean, RefusalsDeleteNothingAndAreLogged) {
  // A body password that is present and not empty decides alone: "wrong" and the number 12345678
  // are refused although the header beside them is right. The first case sends the right word
  // twice and is still refused, because without a configured password nobody may clean.
  struct Case {
    const char* configured;  // null: no clean password
    std::string body;
    std::vector<std::string> headers;
  } cases[] = {
      {nullptr, R"({"password":"clean-s3cret"})", {"X-Clean-Password: clean-s3cret"}},
      {kPassword, "{}", {}},
      {kPassword, R"({"password":""})", {}},
      {kPassword, R"({"password":"clean-s3creT"})", {}},
      {kPassword, R"({"password":"wrong"})", {"X-Clean-Password: clean-s3cret"}},
      {kPassword, R"({"password":12345678})", {"X-Clean-Password: clean-s3cret"}},
      {kPassword, "{}", {"X-Clean-Password: nope"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + (c.headers.empty() ? "" : " + " + c.headers[0]));
    // A new server for each case, so that the checks below can demand exactly one error entry and
    // one task.
    auto s = server(c.configured);
    fill(*s);
    HttpOptions opts;
    opts.headers = c.headers;
    auto r = http_request("POST", s->url("/api/clear"), c.body, opts);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kRefused);
    EXPECT_EQ(count_of(*s, "signals"), 2);
    EXPECT_EQ(count_of(*s, "nodes"), 1);

    const Json errors = Json::parse(http_request("GET", s->url("/api/debug/errors")).body);
    // ASSERT rather than EXPECT, because the lines below index the first element.
    ASSERT_EQ(errors["errors"].size(), 1u);
    EXPECT_EQ(errors["errors"][0]["status"], 401);
    EXPECT_EQ(errors["errors"][0]["path"], "/api/clear");
    EXPECT_EQ(errors["errors"][0]["error"], "Rejected unauthorized DB clean attempt");
    const Json tasks = Json::parse(http_request("GET", s->url("/api/tasks")).body)["tasks"];
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["task_type"], "ARCHIVE_AND_CLEAN");
    EXPECT_EQ(tasks[0]["status"], "ERROR");
    EXPECT_EQ(tasks[0]["summary"], "Rejected unauthorized DB clean attempt");
    // Both answers are searched as one text. The search is case-sensitive, so the configured
    // password and the mistyped one each need a check of their own.
    const std::string logged = errors.dump() + tasks.dump();
    EXPECT_EQ(logged.find("s3cret"), std::string::npos);
    EXPECT_EQ(logged.find("s3creT"), std::string::npos);
  }
}

TEST_P(MaintenanceClean, CleanWithArchiveKeepsHistoryAndPresence) {
  auto s = server();
  fill(*s);
  // Taken before the clean and compared afterwards, so the test does not depend on how many change
  // events the ingests log.
  const std::int64_t changes = count_of(*s, "signal_change_events");
  // Subscribed after the fill and before the request, so the clear event cannot be missed.
  auto q = s->app().broker->subscribe();
  // An empty body password falls back to the header; the password never reaches the log.
  HttpOptions header;
  header.headers = {"X-Clean-Password: clean-s3cret"};
  // The numeric 0 has to count as false: "vacuumed" is checked below. The label names the task,
  // while the snapshot gets a generated label.
  auto r = http_request("POST", s->url("/api/clear"),
                        R"({"password":"","label":"Evening clean","vacuum":0})", header);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = Json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compared in order, and the order is not alphabetical, so Json has to keep the order in which
  // the keys were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "ok", "cleared", "purged_history",
                                            "archived_snapshot", "vacuumed"}));
  EXPECT_EQ(j["purged_history"], false);
  EXPECT_EQ(j["vacuumed"], false);
  ASSERT_TRUE(j["archived_snapshot"].is_object());
  EXPECT_EQ(j["archived_snapshot"]["total_signals"], 2);
  // rfind with position 0 matches only at the start, which makes this a prefix test; the rest of
  // the label is left open.
  EXPECT_EQ(j["archived_snapshot"]["label"].get<std::string>().rfind("Pre-Clean Archive ", 0), 0u);

  // The live tables are empty while their two signals reappear in the archive under one snapshot.
  // Change and presence events stay as they were.
  EXPECT_EQ(count_of(*s, "signals"), 0);
  EXPECT_EQ(count_of(*s, "nodes"), 0);
  EXPECT_EQ(count_of(*s, "history_snapshots"), 1);
  EXPECT_EQ(count_of(*s, "signal_history_archive"), 2);
  EXPECT_EQ(count_of(*s, "signal_change_events"), changes);
  EXPECT_EQ(count_of(*s, "signal_presence_events"), 1);
  const Json snaps = Json::parse(http_request("GET", s->url("/api/history/snapshots")).body);
  EXPECT_EQ(snaps["snapshots"][0]["source"], "PRE_CLEAN");

  const Json task = Json::parse(http_request("GET", s->url("/api/tasks")).body)["tasks"][0];
  EXPECT_EQ(task["label"], "Evening clean");
  EXPECT_EQ(task["summary"], "Archived Snapshot #" +
                                 std::to_string(j["archived_snapshot"]["snapshot_id"].get<int>()) +
                                 " & cleaned DB");
  // Other events may arrive before the wanted one, so up to three are collected. The loop ends
  // early at the clear event or when pop returns nothing, and the text gathered so far is printed
  // on failure.
  std::string events;
  for (int i = 0; i < 3; ++i) {
    auto ev = q->pop(5.0);
    if (!ev) break;
    events += *ev;
    if (ev->find("\"clear\"") != std::string::npos) break;
  }
  EXPECT_NE(events.find("data: {\"type\": \"clear\"}\n\n"), std::string::npos) << events;
}

TEST_P(MaintenanceClean, PurgeEmptiesHistoryWithoutArchiveAndIdsStartAgain) {
  auto s = server();
  fill(*s);
  // Stores a snapshot first, so that the purge has history rows to delete and the zero counts
  // below mean something.
  ASSERT_EQ(http_request("POST", s->url("/api/history/snapshot")).status, 200);
  // The two options pull in opposite directions, and purging wins: no snapshot is made although
  // one was asked for. The numeric 1 counts as true here.
  auto r =
      http_request("POST", s->url("/api/clear"),
                   R"({"password":"clean-s3cret","purge_history":1,"archive_before_clean":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = Json::parse(r.body);
  EXPECT_TRUE(j["archived_snapshot"].is_null());
  EXPECT_EQ(j["purged_history"], true);
  // The body does not mention vacuum, so this is its default.
  EXPECT_EQ(j["vacuumed"], true);
  for (const char* t : {"signals", "nodes", "signal_change_events", "signal_history_archive",
                        "node_match_hit_history", "node_history_snapshots", "match_hit_history",
                        "history_snapshots"}) {
    EXPECT_EQ(count_of(*s, t), 0) << t;
  }
  // Presence events are outside the purge and survive it, unlike the change events in the list
  // above.
  EXPECT_EQ(count_of(*s, "signal_presence_events"), 1);
  EXPECT_EQ(Json::parse(http_request("GET", s->url("/api/tasks")).body)["tasks"][0]["summary"],
            "Cleaned DB + purged history");
  // Only on SQLite is the restart of the ids checked: the first signal after the purge gets id 1
  // again.
  if (GetParam() == "sqlite") {
    ingest(*s, R"({"node_id":"rx-b","signals":[{"freq_mhz":300.0,"power_db":-60}]})");
    EXPECT_EQ(count_of(*s, "signals WHERE id = 1"), 1);
  }

  // Whatever is left goes; a clean of the empty database then stores no snapshot.
  ASSERT_EQ(http_request("POST", s->url("/api/clear"),
                         R"({"password":"clean-s3cret","purge_history":true})")
                .status,
            200);
  // Sent without any option. Archiving is on by default, as the previous test shows, so the null
  // snapshot comes from there being no signals left.
  auto empty = http_request("POST", s->url("/api/clear"), R"({"password":"clean-s3cret"})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(Json::parse(empty.body)["archived_snapshot"].is_null());
  EXPECT_EQ(Json::parse(http_request("GET", s->url("/api/tasks")).body)["tasks"][0]["summary"],
            "Cleaned DB");
}

// After a clean a node's sweep numbering starts from its empty stored row: what the node
// learnt before (here a restart of its own pass numbers) is forgotten with the rows.
TEST_P(MaintenanceClean, SweepNumberingRestartsAfterAClean) {
  auto s = server();
  // Looks a row up by its frequency. Each ingest below uses a frequency of its own, so every
  // reading belongs to exactly one ingest.
  auto sweep_of = [&](double freq) {
    return s->app().db->with_conn([&](storage::Connection& c) {
      return c.execute("SELECT last_sweep_id FROM signals WHERE freq_mhz = ?", {freq})
          .rows.at(0)[0]
          .as_int()
          .value();
    });
  };
  ingest(*s, R"({"node_id":"rx-a","signals":[{"freq_mhz":100.0,"power_db":-60,"pass":500}]})");
  // The node restarts its own numbering at 1: carried on after the stored sweep 500.
  ingest(*s, R"({"node_id":"rx-a","signals":[{"freq_mhz":101.0,"power_db":-60,"pass":1}]})");
  // The node's pass 1 is stored as 500 + 1 = 501.
  EXPECT_EQ(sweep_of(101.0), 501);

  ASSERT_EQ(http_request("POST", s->url("/api/clear"),
                         R"({"password":"clean-s3cret","archive_before_clean":false})")
                .status,
            200);
  ingest(*s, R"({"node_id":"rx-a","signals":[{"freq_mhz":102.0,"power_db":-60,"pass":2}]})");
  // With the earlier shift of 500 still in force, pass 2 would be stored as 502. Forgotten along
  // with the rows, it is stored as it was sent.
  EXPECT_EQ(sweep_of(102.0), 2);
  ingest(*s, R"({"node_id":"rx-b","signals":[{"freq_mhz":103.0,"power_db":-60}]})");
  // This node sends no pass number, so the server counts for it and its first sweep is 1.
  EXPECT_EQ(sweep_of(103.0), 1);
}

// The backend name becomes the last part of the test name. GoogleTest accepts only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, MaintenanceClean, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
