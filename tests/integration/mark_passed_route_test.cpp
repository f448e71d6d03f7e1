// POST /api/signals/mark_passed over HTTP on both backends: by id, by age, the task record, the
// immediate update event, and bad bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

constexpr const char* kPath = "/api/signals/mark_passed";

// Each test starts a server of its own on the backend named by the parameter, so task numbers
// begin at 1 every time.
class MarkPassedRoute : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

// Inserts signals last seen `ages` seconds ago; returns their ids.
std::vector<std::int64_t> insert_signals(server::ServerApp& app, const std::vector<double>& ages) {
  // One clock reading serves all rows, so their ages differ by exactly the given amounts.
  const double now = now_epoch();
  std::vector<std::int64_t> ids;
  app.db->write_txn([&](storage::Connection& c) {
    // Gives every row its own bucket and a matching frequency: bucket 1 is 0.005 MHz, bucket 2 is
    // 0.010 MHz.
    int bucket = 1;
    for (double age : ages) {
      const double ep = now - age;
      // The status column is not set here; the test relies on new rows reading as ACTIVE.
      ids.push_back(*c.execute("INSERT INTO signals (freq_mhz, freq_bucket, band, subband, "
                               "power_db, prev_power_db, avg_power_db, peak_power_db, "
                               "min_power_db, first_seen, last_seen, first_seen_epoch, "
                               "last_seen_epoch) VALUES (?, ?, '1-1000 MHz', '300-500 MHz', -60, "
                               "-60, -60, -60, -60, 'x', 'x', ?, ?)",
                               {bucket / 200.0, bucket, ep, ep})
                         .lastrowid);
      ++bucket;
    }
  });
  return ids;
}

std::string status_of(server::ServerApp& app, std::int64_t id) {
  return app.db->with_conn([&](storage::Connection& c) {
    return c.execute("SELECT status FROM signals WHERE id = ?", {id})
        .rows.at(0)
        .at("status")
        .text();
  });
}

// The steps build on each other: task numbers in the expected bodies follow the order of the
// requests, and rows marked by one step no longer count in the next.
TEST_P(MarkPassedRoute, ByIdThenByAgeWithTaskRecordsAndEvents) {
  TestServer s(on_backend(GetParam()));
  // Checked first, so that an unregistered route fails with a clear message instead of a string of
  // wrong responses.
  ASSERT_NE(s.app().ctx->router->find("POST", kPath), nullptr)
      << "register_mark_passed_routes is not wired into start-up";
  // The ages are chosen for the steps below: 10 s is marked by id, 0 s must stay active, and 400 s
  // and 2 s fall to the age rule.
  const auto ids = insert_signals(s.app(), {10, 0, 400, 2});
  auto q = s.app().broker->subscribe();

  auto one = http_request("POST", s.url(kPath), "{\"id\": " + std::to_string(ids[0]) + "}");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, R"({"task_id":1,"ok":true,"marked_passed":1})");
  EXPECT_EQ(one.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(status_of(s.app(), ids[0]), "PASSED");
  EXPECT_EQ(status_of(s.app(), ids[2]), "ACTIVE");  // stale, but only the id was asked for
  // Each event is taken off the queue right after its request, so the next pop sees the event of
  // the next request.
  auto ev = q->pop(1.0);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev,
            "event: update\ndata: {\"type\": \"mark_passed\", \"ok\": true, "
            "\"marked_passed\": 1}\n\n");

  // No such id: 0, and still an event.
  auto none = http_request("POST", s.url(kPath), R"({"id": 999999})");
  EXPECT_EQ(none.body, R"({"task_id":2,"ok":true,"marked_passed":0})");
  ev = q->pop(1.0);
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(ev->find("\"marked_passed\": 0"), std::string::npos) << *ev;

  // older_than_sec 0 means one second: the 2 s and 400 s rows, not the one just inserted.
  auto stale = http_request("POST", s.url(kPath), R"({"older_than_sec": 0})");
  // The 10 s row is old enough too but already PASSED, so the count is 2 and not 3. The newest row
  // must still be under a second old here, which leaves no room for slow steps above.
  EXPECT_EQ(stale.body, R"({"task_id":3,"ok":true,"marked_passed":2})");
  EXPECT_EQ(status_of(s.app(), ids[1]), "ACTIVE");
  EXPECT_EQ(status_of(s.app(), ids[2]), "PASSED");
  EXPECT_EQ(status_of(s.app(), ids[3]), "PASSED");

  // No body at all: the default of 300 s finds nothing left.
  auto bare = http_request("POST", s.url(kPath));
  EXPECT_EQ(bare.body, R"({"task_id":4,"ok":true,"marked_passed":0})");

  Json tasks = Json::parse(http_request("GET", s.url("/api/tasks")).body)["tasks"];
  // One task per request, including those that marked nothing.
  ASSERT_EQ(tasks.size(), 4u);
  // The newest task comes first: index 0 is the request without a body and index 1 the one with
  // age 0.
  EXPECT_EQ(tasks[0]["task_type"], "MARK_STALE_PASSED");
  EXPECT_EQ(tasks[0]["label"], "MARK_STALE_PASSED");
  EXPECT_EQ(tasks[0]["status"], "DONE");
  EXPECT_EQ(tasks[0]["summary"], "Marked 0 signal(s) as PASSED");
  EXPECT_EQ(tasks[1]["summary"], "Marked 2 signal(s) as PASSED");
}

TEST_P(MarkPassedRoute, ApiGateAndBadBodies) {
  TestServer s(on_backend(GetParam()));
  const auto* route = s.app().ctx->router->find("POST", kPath);
  ASSERT_NE(route, nullptr) << "register_mark_passed_routes is not wired into start-up";
  // Checks the registration itself: the route sits behind the API gate and is not offered on the
  // ingest listener.
  EXPECT_EQ(route->gate, server::http::Gate::Api);
  EXPECT_FALSE(route->ingest_listener);
  // The first body is valid JSON of the wrong type, the second breaks off after the key. Only the
  // start of the message is compared, because the parser's own detail follows the second prefix.
  struct Case {
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"[1]", "JSON request body must be an object."},
      {"{\"id\": ", "Malformed JSON: "},
  };
  for (const auto& c : cases) {
    auto r = http_request("POST", s.url(kPath), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Json::parse(r.body)["error"].get<std::string>().rfind(c.error_prefix, 0), 0u)
        << r.body;
  }
}

TEST_P(MarkPassedRoute, DatabaseErrorAnswers500AndRecordsTheTask) {
  TestServer s(on_backend(GetParam()));
  // Without its table the update has to fail, while the task list can still be read to see how the
  // failure was recorded.
  s.app().db->write_txn([](storage::Connection& c) { c.execute("DROP TABLE signals"); });
  auto r = http_request("POST", s.url(kPath), R"({"older_than_sec": 60})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Json::parse(r.body)["ok"], false);
  Json tasks = Json::parse(http_request("GET", s.url("/api/tasks")).body)["tasks"];
  // The failed request still leaves exactly one task, closed as ERROR rather than left running.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["task_type"], "MARK_STALE_PASSED");
  EXPECT_EQ(tasks[0]["status"], "ERROR");
}

INSTANTIATE_TEST_SUITE_P(Backends, MarkPassedRoute, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
