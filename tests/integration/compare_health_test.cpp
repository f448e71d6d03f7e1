// GET /api/analytics/compare and GET /api/health over HTTP on both backends: offline-node
// isolation, the shared computation and its cache, sample bounds and orders, the health objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "analytics/comparison.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "maintenance/memory_governor.hpp"
#include "http_client.hpp"
#include "server/auth_gate.hpp"
#include "server/routes_analytics.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Runs a real server per test and checks the compare and health routes through HTTP. Signals go in
// through the ingest route and come back as JSON figures. What HTTP cannot set up or show, such as
// a forced node status, the memory governor, the login gate or the count of computations, is
// reached through `s.app()` or the server's setup callbacks. The two routes are tested together
// because health takes its signal figures from the same cached document as compare, so one
// computation counter covers both. The parameterized tests take the backend name as their
// parameter.
class CompareRoute : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so a machine without MySQL reports
    // skipped tests, not failures.
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
  // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, and the
  // calling test goes on.
  static void ingest(TestServer& s, const std::string& body) {
    auto r = http_request("POST", s.url("/api/ingest"), body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Uses EXPECT_EQ since ASSERT_EQ cannot be used in a function that returns a value; the body is
  // parsed even after a wrong status.
  static Json get(TestServer& s, const std::string& path) {
    auto r = http_request("GET", s.url(path));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  static void sql(TestServer& s, const std::string& text) {
    s.app().db->write_txn([&](storage::Connection& c) { c.execute(text); });
  }
  // The result points into `list`, so the document must outlive it. It is null when no entry
  // matches, hence the ASSERT_NE before each dereference below.
  static const Json* find_node(const Json& list, const std::string& node) {
    for (const Json& e : list) {
      if (e["node_id"] == node) return &e;
    }
    return nullptr;
  }
};

// An online node and an offline one, each with fresh signals: the offline node's rows are
// passed in its own figures and absent from every overall figure, compare and health alike.
TEST_P(CompareRoute, OfflineNodeIsIsolatedFromTheOverallFigures) {
  TestServer s(on_backend(GetParam()));
  // Ten seconds old is well inside the 300 s window that applies when a request names none, so age
  // alone would not make these rows passed.
  const std::string now = epoch_to_iso(now_epoch() - 10);
  ingest(s, R"({"node_id":"on","signals":[
      {"freq_mhz":100.0,"power_db":-50,"last_seen":")" +
                now + R"(","match_tag":"A"},
      {"freq_mhz":1500.0,"power_db":-60,"last_seen":")" +
                now + R"(","match_tag":"B"},
      {"freq_mhz":6500.0,"power_db":-70,"last_seen":")" +
                now + R"("}]})");
  // Tag A and the 1-1000 band are shared with the online node on purpose: a leak would raise both
  // counts to 2 and lift the -50 dB average.
  ingest(s, R"({"node_id":"off","signals":[
      {"freq_mhz":433.92,"power_db":-40,"last_seen":")" +
                now + R"(","match_tag":"A"}]})");
  // Must follow the ingest, because the UPDATE changes nothing until the node's row exists.
  sql(s, "UPDATE nodes SET status = 'OFFLINE' WHERE node_id = 'off'");

  Json doc = get(s, "/api/analytics/compare");
  // The online node's three rows only; the 6500 MHz row (band "Other") counts in `all` only.
  EXPECT_EQ(doc["bands"]["all"]["count"], 3);
  EXPECT_EQ(doc["bands"]["1_1000"]["count"], 1);
  EXPECT_EQ(doc["bands"]["1_1000"]["avg_power_db"], -50.0);
  EXPECT_EQ(doc["bands"]["1000_2000"]["count"], 1);
  EXPECT_EQ(doc["bands"]["2000_6000"]["count"], 0);
  // Second band minus first: -60 - (-50) = -10.
  EXPECT_EQ(doc["delta_1_to_2"]["avg_power_delta_db"], -10.0);
  EXPECT_EQ(doc["reception"]["receiving"]["count"], 3);
  EXPECT_EQ(doc["reception"]["passed"]["count"], 0);
  EXPECT_EQ(doc["reception"]["signals_sample"].size(), 3u);
  for (const Json& row : doc["reception"]["signals_sample"]) EXPECT_EQ(row["node_id"], "on");
  // Both nodes sent a signal tagged A, yet the count is 1, as only the online node's row enters
  // the comparison.
  EXPECT_EQ(doc["tag_comparison"][0]["match_tag"], "A");
  EXPECT_EQ(doc["tag_comparison"][0]["count_all"], 1);

  const Json* off = find_node(doc["reception"]["by_node"], "off");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ((*off)["receiving"]["count"], 0);
  EXPECT_EQ((*off)["passed"]["count"], 1);
  // The row is only seconds old, so PASSED here comes from the node's status and not from the
  // row's age.
  EXPECT_EQ((*off)["signals_sample"][0]["reception_state"], "PASSED");
  const Json* off_cmp = find_node(doc["node_comparison"], "off");
  ASSERT_NE(off_cmp, nullptr);
  EXPECT_EQ((*off_cmp)["node_status"], "OFFLINE");
  EXPECT_EQ((*off_cmp)["count_all"], 1);
  EXPECT_EQ((*off_cmp)["passed_count"], 1);
  const Json* off_full = find_node(doc["by_node_full"], "off");
  ASSERT_NE(off_full, nullptr);
  EXPECT_EQ((*off_full)["signals"][0]["reception_state"], "PASSED");
  // Nothing was stored as history, so the trend is the explicit NO_PAST instead of a comparison
  // with zero.
  EXPECT_EQ((*off_full)["past"]["has_past"], false);
  EXPECT_EQ((*off_full)["vs_past"]["hits_trend"], "NO_PAST");
  // Node counts do include the offline node; only the signal figures leave it out.
  EXPECT_EQ(doc["nodes_count"], 2);
  EXPECT_EQ(doc["online_nodes_count"], 1);
  EXPECT_EQ(doc["offline_nodes_count"], 1);
  EXPECT_EQ(doc["baseline_label"], "No Past Data Stored Yet");

  Json health = get(s, "/api/health");
  EXPECT_EQ(health["total_signals"], 3);
  EXPECT_EQ(health["receiving_now"], 3);
  // The offline node's passed row is not counted here either, although its own entry above shows
  // it as passed.
  EXPECT_EQ(health["passed_already"], 0);
  EXPECT_EQ(health["band_1_1000"], 1);
  EXPECT_EQ(health["band_1000_2000"], 1);
  EXPECT_EQ(health["band_2000_6000"], 0);
  EXPECT_EQ(health["online_nodes"], 1);
  EXPECT_EQ(health["offline_nodes"], 1);
  EXPECT_EQ(health["nodes"], 2);
  EXPECT_EQ(health["node_health"]["off"]["node_status"], "OFFLINE");
  // Shows that the server really runs on the backend under test, so the mysql run cannot quietly
  // repeat the sqlite one.
  EXPECT_EQ(health["db_backend"], GetParam());
  EXPECT_EQ(health["active_sweep_now"], 3);
}

// Twenty identical requests at once run one computation, and the answers are the same
// document; an ingest (a new database version) makes the next request compute again.
TEST_P(CompareRoute, ConcurrentIdenticalRequestsShareOneComputation) {
  TestServer s(on_backend(GetParam()));
  ingest(s, R"({"node_id":"n","signals":[{"freq_mhz":100.0},{"freq_mhz":200.0}]})");
  auto& compare = *s.app().ctx->compare;
  // Holds the first computation long enough for the others to arrive while it runs.
  compare.set_before_compute([] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
  // Read after the ingest and used as a baseline, so the checks below count only what the requests
  // of this test cause.
  const std::int64_t before = compare.computations();

  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and nothing is reallocated. The strings are read only after the joins.
  std::vector<std::string> bodies(20);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // `i` is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives the joins.
    threads.emplace_back([&, i] {
      auto r = http_request("GET", s.url("/api/analytics/compare?active_window_sec=300"));
      // A failed request leaves its status as text, which differs from a good document. If all
      // twenty failed alike they would still match each other, but the parse below would then
      // fail.
      bodies[i] = r.status == 200 ? r.body : "status " + std::to_string(r.status);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(compare.computations() - before, 1);
  for (const std::string& b : bodies) EXPECT_EQ(b, bodies[0]);
  EXPECT_EQ(Json::parse(bodies[0])["bands"]["all"]["count"], 2);

  // Health with the same window shares the cached document.
  get(s, "/api/health");
  EXPECT_EQ(compare.computations() - before, 1);

  ingest(s, R"({"node_id":"n","signals":[{"freq_mhz":300.0}]})");
  EXPECT_EQ(get(s, "/api/analytics/compare")["bands"]["all"]["count"], 3);
  EXPECT_EQ(compare.computations() - before, 2);
}

// Sends more rows than either list may hold: the sample stops at 40 and the per-node list at 2000,
// while the counts still cover all 3000.
TEST_P(CompareRoute, SampleOrdersAndBounds) {
  TestServer s(on_backend(GetParam()));
  // 3,000 signals of one node with distinct peaks.
  std::string body = R"({"node_id":"big","signals":[)";
  // Frequencies run from 100.00 to 129.99 MHz in steps of 0.01, which keeps the 3000 signals apart
  // as separate rows.
  for (int i = 0; i < 3000; ++i) {
    if (i) body += ',';
    // Power climbs from -100.0 to -52.0 (96 * 0.5 = 48) and starts over every 97 rows. 3000 is 30
    // * 97 + 90, so the last, incomplete cycle stops short of the top values, and -52.0 and -52.5
    // occur 30 times each.
    body += R"({"freq_mhz":)" + std::to_string(100.0 + i * 0.01) + R"(,"power_db":)" +
            std::to_string(-100.0 + (i % 97) * 0.5) + "}";
  }
  body += "]}";
  ingest(s, body);

  // Pairs a query with the order name the server must report back: names match in any letter case,
  // and an absent or unknown one becomes most_changed.
  struct Case {
    const char* query;
    const char* normalized;
  } cases[] = {{"", "most_changed"},
               {"?sample_sort=PEAK_POWER", "peak_power"},
               {"?sample_sort=foo", "most_changed"},
               {"?sample_sort=most_recent", "most_recent"}};
  for (const Case& c : cases) {
    Json doc = get(s, std::string("/api/analytics/compare") + c.query);
    SCOPED_TRACE(c.query);
    EXPECT_EQ(doc["sample_sort"], c.normalized);
    const Json& sample = doc["reception"]["signals_sample"];
    // Asserted, not expected, because the code below indexes the sample up to 39.
    ASSERT_EQ(sample.size(), 40u);
    ASSERT_EQ(doc["by_node_full"][0]["signals"].size(), 2000u);
    EXPECT_EQ(doc["by_node_full"][0]["bands"]["all"]["count"], 3000);
    if (std::string(c.normalized) == "peak_power") {
      // The 40 highest peaks (-52.0 is the top value, held by 30 or 31 rows), descending.
      EXPECT_EQ(sample[0]["peak_power_db"], -52.0);
      // Compares neighbours, hence the start at 1. Equal peaks are allowed, since many rows share
      // one value.
      for (std::size_t i = 1; i < sample.size(); ++i) {
        EXPECT_GE(sample[i - 1]["peak_power_db"].get<double>(),
                  sample[i]["peak_power_db"].get<double>());
      }
      // The 30 rows at -52.0 fill positions 0 to 29 and ten of those at -52.5 fill 30 to 39, so
      // the last position shows that the next value follows without a gap.
      EXPECT_EQ(sample[39]["peak_power_db"], -52.5);
    }
  }
}

TEST_P(CompareRoute, HealthOfAnEmptyDatabase) {
  TestServer s(on_backend(GetParam()));
  Json h = get(s, "/api/health?active_window_sec=abc");
  // Compared as a vector, so the order of the keys is part of the contract along with their names;
  // adding or moving a field in the health object means changing this list.
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status",
                                            "server",
                                            "timestamp",
                                            "server_epoch",
                                            "node_timeout_sec",
                                            "online_nodes",
                                            "offline_nodes",
                                            "node_health",
                                            "https_enabled",
                                            "ssl_cert_sha256",
                                            "login_enabled",
                                            "db_backend",
                                            "total_signals",
                                            "receiving_now",
                                            "active_sweep_now",
                                            "passed_already",
                                            "band_1_1000",
                                            "band_1000_2000",
                                            "band_2000_6000",
                                            "history_snapshots",
                                            "nodes",
                                            "clean_password_required",
                                            "auto_optimize",
                                            "ram",
                                            "system",
                                            "perf"}));
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["server"], "QuellorServer_v2.8");
  EXPECT_EQ(h["node_health"], Json::object());
  // With no data these must be the number 0, not null or absent.
  for (const char* k : {"online_nodes", "offline_nodes", "total_signals", "receiving_now",
                        "active_sweep_now", "passed_already", "history_snapshots", "nodes"}) {
    EXPECT_EQ(h[k], 0) << k;
  }
  EXPECT_EQ(h["https_enabled"], false);
  EXPECT_EQ(h["ssl_cert_sha256"], "");
  EXPECT_EQ(h["login_enabled"], false);
  // The tolerance allows for the time between the server building the answer and this check.
  EXPECT_NEAR(h["server_epoch"].get<double>(), now_epoch(), 5.0);
  EXPECT_EQ(h["perf"]["backend"], GetParam());
  EXPECT_EQ(h["perf"]["max_pool_connections"], 12);
  // Only the presence of the field is checked, because the process's memory use differs from run
  // to run.
  EXPECT_TRUE(h["perf"]["ram"].contains("rss_mb"));
  // The window fell back to 300 s: the same cached document as an explicit 300.
  const std::int64_t n = s.app().ctx->compare->computations();
  get(s, "/api/health?active_window_sec=300");
  EXPECT_EQ(s.app().ctx->compare->computations(), n);
}

// Near the RAM ceiling the compare is refused before any work; health never is.
TEST(CompareRoutePressure, RefusedWithRetryAfterWhileHealthAnswers) {
  // The governor is replaced through the app callback. 1013.76 is 0.99 * 1024, so the reading is
  // in megabytes while the ceiling is given in gigabytes.
  TestServer s({}, [](server::ServerApp& app) {
    // 99 % of a 1 GB ceiling, and relief frees nothing.
    app.ctx->mem_gov = std::make_shared<maintenance::MemoryGovernor>(
        1.0, 12, [] { return 1013.76; }, [] {});
  });
  auto r = http_request("GET", s.url("/api/analytics/compare"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["retry-after"], "5");
  EXPECT_EQ(Json::parse(r.body)["ok"], false);
  // Checked before the health request below, because a health request can itself run the shared
  // computation and raise this counter.
  EXPECT_EQ(s.app().ctx->compare->computations(), 0);
  EXPECT_EQ(http_request("GET", s.url("/api/health")).status, 200);
}

// No name generator is given, so the runs carry the suffixes 0 (sqlite) and 1 (mysql).
INSTANTIATE_TEST_SUITE_P(Backends, CompareRoute, ::testing::Values("sqlite", "mysql"));

// A login gate accepting "X-API-Key: good".
class KeyGate : public server::AuthGate {
 public:
  explicit KeyGate(bool public_ingest) : public_ingest_(public_ingest) {}
  bool enabled() const override { return true; }
  bool allow_public_ingest() const override { return public_ingest_; }
  bool is_authenticated(const server::http::Request& req, bool allow_api_header) const override {
    auto key = req.header("X-API-Key");
    // A caller that does not allow the header is refused even with the right key. `key` is tested
    // before it is dereferenced, so a request without the header is simply not authenticated.
    return allow_api_header && key && *key == "good";
  }

 private:
  bool public_ingest_;
};

// Covers both settings of public ingest on both listeners, each asked once without and once with
// the key. The setting is fixed when the gate is built, so each turn of the outer loop starts a
// new server.
TEST(HealthRoute, WhoGetsWhichObject) {
  for (bool public_ingest : {false, true}) {
    TestServer s([](server::ServerConfig& c) { c.http_ingest_port = free_port(); },
                 [&](server::ServerApp& app) {
                   app.ctx->web_auth = std::make_shared<KeyGate>(public_ingest);
                   // The ingest listener has a context with its own gate pointer; both must be set
                   // for the two listeners to apply the same rule.
                   app.ingest_ctx->web_auth = app.ctx->web_auth;
                 });
    const std::string ingest_base = "http://127.0.0.1:" + std::to_string(s.ingest_port());
    for (const std::string& base : {s.url(""), ingest_base}) {
      SCOPED_TRACE(base + (public_ingest ? " public" : " closed"));
      auto anon = http_request("GET", base + "/api/health");
      auto keyed = http_request("GET", base + "/api/health", "", {{"X-API-Key: good"}});
      ASSERT_EQ(keyed.status, 200);
      // `perf` appears in the full object but not in the minimal one, so it tells which of the two
      // was sent.
      EXPECT_TRUE(Json::parse(keyed.body).contains("perf"));
      // Without public ingest an anonymous caller gets 401 and no health object, so there is
      // nothing more to check for this listener.
      if (!public_ingest) {
        EXPECT_EQ(anon.status, 401);
        continue;
      }
      ASSERT_EQ(anon.status, 200);
      Json m = Json::parse(anon.body);
      std::vector<std::string> keys;
      for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
      // The exact list shows that no node, signal or memory figures reach an anonymous caller.
      EXPECT_EQ(keys, (std::vector<std::string>{"status", "server", "version", "timestamp",
                                                "server_epoch", "https_enabled", "login_enabled",
                                                "allow_public_ingest"}));
      EXPECT_EQ(m["version"], "QuellorServer_v2.8");
      EXPECT_EQ(m["login_enabled"], true);
      EXPECT_EQ(m["allow_public_ingest"], true);
    }
  }
}

// The function receives only flags and a time, with no context or connection, and the fixed time
// makes the whole text predictable.
TEST(HealthRoute, MinimalObjectTouchesNoDatabase) {
  Json m = server::minimal_health_json(true, true, 1700000000.123456);
  // Comparing text also fixes key order and number format: the epoch is rounded to four decimals
  // (.123456 becomes .1235), while the timestamp drops the fraction.
  EXPECT_EQ(dump_json(m),
            R"({"status":"ok","server":"QuellorServer_v2.8","version":"QuellorServer_v2.8",)"
            R"("timestamp":"2023-11-14T22:13:20Z","server_epoch":1700000000.1235,)"
            R"("https_enabled":true,"login_enabled":true,"allow_public_ingest":true})");
}

}  // namespace
}  // namespace quellor::testing
