// POST /api/ingest over HTTP on both backends: answers, events, memory refusal, large bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Each test runs once per storage backend, with the backend's name as the parameter.
class IngestRoute : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no server is started for an
    // unavailable backend.
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

// The table name goes into the SQL text as it is, so pass only fixed names.
std::int64_t count_rows(server::ServerApp& app, const std::string& table) {
  return app.db->with_conn([&](storage::Connection& c) {
    return *c.execute("SELECT COUNT(*) AS n FROM " + table).rows[0].get("n").as_int();
  });
}

TEST_P(IngestRoute, AnswersAndEvents) {
  TestServer s(on_backend(GetParam()));
  // Subscribed before the first request, so the queue sees the events of every ingest below, in
  // order.
  auto q = s.app().broker->subscribe();
  const auto v0 = s.app().db->db_version();

  auto empty = http_request("POST", s.url("/api/ingest"), "[]");
  ASSERT_EQ(empty.status, 200) << empty.body;
  Json e = Json::parse(empty.body);
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // The vectors compare element by element, so the order of the keys in the answer is checked
  // along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "processed", "coalesced", "skipped_invalid",
                                            "elapsed_ms", "records_per_sec"}));
  EXPECT_EQ(e["processed"], 0);
  // Even an empty list raises the database version, by exactly one.
  EXPECT_EQ(s.app().db->db_version(), v0 + 1);
  EXPECT_FALSE(q->pop(0.4).has_value());  // nothing processed: no event

  // Unlike the bare [] above, an empty sweep that names its node does publish an event, although
  // it also processes nothing.
  auto sweep = http_request("POST", s.url("/api/ingest"), R"({"node_id":"rx-1","signals":[]})");
  EXPECT_EQ(Json::parse(sweep.body)["processed"], 0);
  auto ev = q->pop(1.0);
  ASSERT_TRUE(ev.has_value());
  // Only the start of the event is compared; the fields after it are left open.
  EXPECT_EQ(ev->rfind("event: update\ndata: {\"type\": \"ingest\", \"processed\": 0,", 0), 0u)
      << *ev;

  // Three of the four records carry a frequency, one of them as text with its unit, and all three
  // mean 433.92. They count as 3 processed but merge into 1 coalesced record, hence one row in
  // each table. The record with only a note is the 1 skipped.
  auto three = http_request("POST", s.url("/api/ingest"),
                            R"({"node_id":"rx-1","signals":[{"freq_mhz":433.92},{"freq_mhz":433.92},
                               {"freq_mhz":"433.92 MHz","power_db":"-70 dBm"},{"note":"x"}]})");
  Json t = Json::parse(three.body);
  EXPECT_EQ(t["processed"], 3);
  EXPECT_EQ(t["coalesced"], 1);
  EXPECT_EQ(t["skipped_invalid"], 1);
  EXPECT_EQ(count_rows(s.app(), "signals"), 1);
  EXPECT_EQ(count_rows(s.app(), "signal_change_events"), 1);
  ev = q->pop(1.0);
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(ev->find("\"processed\": 3"), std::string::npos);
}

TEST_P(IngestRoute, BadPayloadsAnswer400AndWriteNothing) {
  TestServer s(on_backend(GetParam()));
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"("just text")", "JSON payload must be an object or array."},
      {R"({"foo":1})", "JSON object must contain 'signals' (list), 'freq_mhz', or 'node_id'."},
      {R"({"node_id":"rx-1","signals":[)", "Malformed JSON: "},
  };
  // Errors are compared by their beginning, because the malformed JSON message goes on with
  // details after the colon.
  for (const auto& c : cases) {
    auto r = http_request("POST", s.url("/api/ingest"), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Json::parse(r.body)["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
  }
  // Counts can't be negative, so a sum of 0 proves both tables empty. The truncated body names a
  // node, which must not have been stored either.
  EXPECT_EQ(count_rows(s.app(), "nodes") + count_rows(s.app(), "signals"), 0);
  // A blank body reads as {}: accepted, nothing to do.
  for (const std::string body : {"", "  \r\n"}) {
    auto r = http_request("POST", s.url("/api/ingest"), body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["processed"], 0) << r.body;
  }
}

TEST_P(IngestRoute, RefusedNearTheRamCeilingWithoutReadingTheBody) {
  // 1013.76 is 0.99 * 1024; the message below shows it rounded as 1013.8 MB. The last callback is
  // the relief step and does nothing, so the reading can't drop.
  TestServer s(on_backend(GetParam()), [](server::ServerApp& app) {
    // 99 % of a 1 GB ceiling, and relief frees nothing.
    app.ctx->mem_gov = std::make_shared<maintenance::MemoryGovernor>(
        1.0, 12, [] { return 1013.76; }, [] {});
  });
  // Only the head is sent: the answer must come without the body.
  std::string resp = raw_exchange(
      s.port(), "POST /api/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 3000);
  EXPECT_EQ(resp.rfind("HTTP/1.1 503 ", 0), 0u) << resp;
  EXPECT_NE(resp.find("Retry-After: 5\r\n"), std::string::npos);
  EXPECT_NE(resp.find("RAM ceiling protection active (1013.8 MB / 1024 MB, 99.0%). Retry shortly."),
            std::string::npos)
      << resp;
  EXPECT_EQ(count_rows(s.app(), "signals"), 0);
}

TEST_P(IngestRoute, LargeGzipBodyInOneCall) {
  TestServer s(on_backend(GetParam()));
  const int n = GetParam() == "mysql" ? 20000 : 100000;
  std::string body = R"({"node_id":"big","signals":[)";
  for (int i = 0; i < n; ++i) {
    if (i) body += ",";
    // The 0.005 step gives every record its own frequency, from 50.0 up to 549.995 for 100000
    // records. None of them merge, so processed, coalesced and the row count must all equal n.
    body += R"({"freq_mhz":)" + std::to_string(50.0 + i * 0.005) + R"(,"power_db":-70.5,"hits":2})";
  }
  body += "]}";
  auto r = http_request("POST", s.url("/api/ingest"), gzip_bytes(body));
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Json::parse(r.body);
  EXPECT_EQ(j["processed"], n);
  EXPECT_EQ(j["coalesced"], n);
  EXPECT_EQ(count_rows(s.app(), "signals"), n);
  // The figures are only printed; a slow run doesn't fail.
  std::printf("[ figures ] %d records on %s: %.1f ms (%.0f records/s)\n", n, GetParam().c_str(),
              j["elapsed_ms"].get<double>(), j["records_per_sec"].get<double>());
}

// The parameter doubles as the test name suffix, so a new backend name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, IngestRoute, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
