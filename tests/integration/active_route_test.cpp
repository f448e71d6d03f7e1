// GET /api/signals/active over HTTP on both backends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "analytics/active_now.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Each test runs once per backend name listed at the end of the file, against its own server.
// ingest() and active() go through HTTP, while sql() writes to the server's database directly to
// set up node states.
class ActiveRoute : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
  static void ingest(TestServer& s, const std::string& body) {
    auto r = http_request("POST", s.url("/api/ingest"), body);
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks may
    // fail as a consequence.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static Json active(TestServer& s, const std::string& query = "") {
    auto r = http_request("GET", s.url("/api/signals/active" + query));
    // EXPECT here because ASSERT works only in functions returning void.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
    return Json::parse(r.body);
  }
  static std::vector<double> freqs(const Json& doc) {
    std::vector<double> out;
    for (const auto& row : doc["signals"]) out.push_back(row["freq_mhz"].get<double>());
    return out;
  }
  static void sql(TestServer& s, const std::string& text) {
    s.app().db->write_txn([&](storage::Connection& c) { c.execute(text); });
  }
};

TEST_P(ActiveRoute, LatestSweepMembershipAndModes) {
  TestServer s(on_backend(GetParam()));
  const std::string hour_ago = epoch_to_iso(now_epoch() - 3600);
  // Both signals of node a carry the same last_pass, so they belong to one sweep although the
  // second was last seen 3600 seconds ago.
  ingest(s, R"({"node_id":"a","signals":[{"freq_mhz":100.0,"last_pass":1},
                {"freq_mhz":1500.0,"last_pass":1,"last_seen":")" + hour_ago + R"("}]})");
  ingest(s, R"({"node_id":"b","signals":[{"freq_mhz":200.0,"last_pass":4}]})");
  // This node reports a position but no signals, so it must still appear below with a count and a
  // sweep of 0.
  ingest(s, R"({"node_id":"idle","node_gps":{"lat":1,"lon":2}})");

  Json doc = active(s, "?sort_by=freq_mhz&sort_dir=asc");
  EXPECT_EQ(doc["count"], 3);
  EXPECT_EQ(freqs(doc), (std::vector<double>{100.0, 200.0, 1500.0}));
  // A slow sweep: an hour old but in the latest sweep, listed while reading PASSED.
  EXPECT_EQ(doc["signals"][2]["reception_state"], "PASSED");
  EXPECT_EQ(doc["signals"][0]["row_num"], 1);
  EXPECT_EQ(doc["node_counts"], Json::parse(R"({"a":2,"b":1,"idle":0})"));
  EXPECT_EQ(doc["node_sweeps"]["b"], 4);
  EXPECT_EQ(doc["node_sweeps"]["idle"], 0);
  EXPECT_TRUE(doc["node_health"].contains("a"));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The expected names are not in alphabetical order, so this check also relies on Json keeping
  // the order of the document.
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "count", "unlimited", "sweep_mode",
                                            "include_offline", "node_timeout_sec",
                                            "active_window_sec", "node_filter", "band", "sort_by",
                                            "sort_dir", "node_counts", "node_sweeps",
                                            "node_health", "signals"}));

  // A band filter narrows the rows, not node_counts.
  Json band = active(s, "?band=1000-2000");
  // Only 1500 MHz lies in the band, yet node a still counts 2.
  EXPECT_EQ(freqs(band), (std::vector<double>{1500.0}));
  EXPECT_EQ(band["node_counts"]["a"], 2);

  // Window mode drops the hour-old signal; an unknown mode is the latest-sweep mode.
  EXPECT_EQ(active(s, "?sweep_mode=WINDOW")["count"], 2);
  // The mode is matched without regard to case and reported in lower case.
  EXPECT_EQ(active(s, "?sweep_mode=WINDOW")["sweep_mode"], "window");
  EXPECT_EQ(active(s, "?sweep_mode=foo")["sweep_mode"], "latest_sweep");

  // An empty sweep of node a drops all its signals at once.
  ingest(s, R"({"node_id":"a","signals":[]})");
  EXPECT_EQ(freqs(active(s)), (std::vector<double>{200.0}));

  // A search without matches still gives a complete document, with an empty array rather than a
  // missing key.
  Json none = active(s, "?search=nothing-matches-this");
  EXPECT_EQ(none["count"], 0);
  EXPECT_TRUE(none["signals"].empty());
}

TEST_P(ActiveRoute, OfflineNodesAreIsolated) {
  TestServer s(on_backend(GetParam()));
  ingest(s, R"({"node_id":"up","signals":[{"freq_mhz":100.0}]})");
  ingest(s, R"({"node_id":"stale","signals":[{"freq_mhz":200.0}]})");
  ingest(s, R"({"node_id":"down","signals":[{"freq_mhz":300.0}]})");
  // Epoch 1000 is about 17 minutes into 1970, so this node is offline by age alone; its status is
  // left as the ingest set it.
  sql(s, "UPDATE nodes SET last_heartbeat_epoch = 1000, last_sweep_epoch = 1000 "
         "WHERE node_id = 'stale'");
  // The reverse case: the heartbeat is fresh from the ingest, and only the status marks the node
  // as offline.
  sql(s, "UPDATE nodes SET status = 'DISCONNECTED' WHERE node_id = 'down'");
  Json doc = active(s, "?sort_by=freq_mhz&sort_dir=asc");
  EXPECT_EQ(freqs(doc), (std::vector<double>{100.0}));
  // Counted nodes first (by id), then the zero entries of the other nodes.
  EXPECT_EQ(doc["node_counts"], Json::parse(R"({"up":1,"down":0,"stale":0})"));
  EXPECT_EQ(freqs(active(s, "?sort_by=freq_mhz&sort_dir=asc&include_offline=YES")),
            (std::vector<double>{100.0, 200.0, 300.0}));
  // The count function has to agree with the route: one signal by default, and all three when
  // offline nodes are included.
  EXPECT_EQ(analytics::count_active_sweep_signals(*s.app().db), 1);
  EXPECT_EQ(analytics::count_active_sweep_signals(*s.app().db, 300.0, true), 3);
}

TEST_P(ActiveRoute, NoIsolationWithoutANodeTimeout) {
  TestServer s([&](server::ServerConfig& c) {
    // on_backend may return an empty setup, which must not be called. The timeout is set after it,
    // so the backend setup cannot override the 0.
    if (auto b = on_backend(GetParam())) b(c);
    c.node_timeout_sec = 0;
  });
  ingest(s, R"({"node_id":"stale","signals":[{"freq_mhz":200.0}]})");
  // Sets both signs of an offline node, an old heartbeat and the status; with a timeout of 0
  // neither may hide the signal.
  sql(s, "UPDATE nodes SET last_heartbeat_epoch = 1000, status = 'OFFLINE'");
  EXPECT_EQ(active(s)["count"], 1);
}

TEST_P(ActiveRoute, ManyChunksFormOneValidDocument) {
  TestServer s(on_backend(GetParam()));
  const int n = 4500;
  std::string body = R"({"node_id":"big","signals":[)";
  for (int i = 0; i < n; ++i) {
    // The comma goes before each item but the first. std::to_string prints six decimals, so the
    // 0.01 steps survive and frequency order equals the order of i.
    body += (i ? "," : "") + std::string(R"({"freq_mhz":)") + std::to_string(100.0 + i * 0.01) +
            R"(,"match_tag":"T\u00e9st \"q\""})";
  }
  body += "]}";
  ingest(s, body);
  auto r = http_request("GET", s.url("/api/signals/active?sort_by=freq_mhz&sort_dir=asc"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(",\"signals\":[{\"id\":"), std::string::npos);  // no comma after '['
  Json doc = Json::parse(r.body);
  ASSERT_EQ(doc["signals"].size(), static_cast<std::size_t>(n));
  EXPECT_EQ(doc["count"], n);
  // row_num starts at 1 and must run on across chunks, so the last index, 4499, holds 4500.
  EXPECT_EQ(doc["signals"][n - 1]["row_num"], n);
  // In the raw string above, the escapes reach the server as JSON text; here the compiler resolves
  // them, so this compares the decoded characters.
  EXPECT_EQ(doc["signals"][2500]["match_tag"], "T\u00e9st \"q\"");
  // Row 2000 is 100.0 + 2000 * 0.01 = 120.0, which shows that no row was lost or repeated before
  // it.
  EXPECT_DOUBLE_EQ(doc["signals"][2000]["freq_mhz"].get<double>(), 120.0);
}

TEST_P(ActiveRoute, ClientLeavingMidStreamReturnsTheConnection) {
  TestServer s(on_backend(GetParam()));
  std::string body = R"({"node_id":"big","signals":[)";
  // Many rows make the response far larger than the little the client reads, so the server should
  // still be sending when the client leaves.
  for (int i = 0; i < 30000; ++i) {
    body += (i ? "," : "") + std::string(R"({"freq_mhz":)") + std::to_string(100.0 + i * 0.01) + "}";
  }
  body += "]}";
  ingest(s, body);
  auto& db = *s.app().db;
  // Taken after the ingest, so that connections opened for it are already part of the baseline.
  const auto idle_before = db.idle_pool_connections();
  const auto open_before = db.open_pool_connections();
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string req = "GET /api/signals/active HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    // At most 2048 bytes are read. Closing the socket with data still unread makes Linux reset the
    // connection, so the server's further writes fail.
    char buf[2048];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the stream has started
    ::close(fd);
  }
  bool returned = false;
  // The server notices the closed socket in its own time, so this polls for up to 500 * 10 ms = 5
  // seconds instead of checking once.
  for (int i = 0; i < 500 && !returned; ++i) {
    // One connection more than before may stay open, but at least as many as before must be idle
    // again.
    returned = db.idle_pool_connections() >= idle_before && db.open_pool_connections() <= open_before + 1;
    if (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(returned) << "idle " << db.idle_pool_connections() << " open "
                        << db.open_pool_connections();
  // The server must still answer afterwards. The ingested frequencies end at 399.99 MHz, so this
  // band matches none and the reply stays small.
  EXPECT_EQ(http_request("GET", s.url("/api/signals/active?band=2000-6000")).status, 200);
}

// The lambda uses the backend name as the test suffix, so a result reads as sqlite or mysql
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Backends, ActiveRoute, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
