// Bodies no node should send but any client can: numbers beyond a double, nesting deep enough to
// exhaust a stack, node ids that are empty. The server answers each as a client's input (never
// 5xx, never a crash) on both backends.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

class HostileJson : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

std::vector<storage::Row> query(server::ServerApp& app, const std::string& sql) {
  return app.db->with_conn([&](storage::Connection& c) { return c.execute(sql).rows; });
}

std::set<std::string> node_ids(server::ServerApp& app, const std::string& table) {
  std::set<std::string> ids;
  for (const auto& row : query(app, "SELECT DISTINCT node_id FROM " + table)) {
    ids.insert(row.get("node_id").text());
  }
  return ids;
}

// `depth` nested objects around a number.
std::string nested_objects(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) open += R"({"k":)";
  return open + "1" + std::string(depth, '}');
}

// A number a double cannot hold is stored as the field's default, in every part of a body and
// whichever way the body arrives; the node's batch is kept.
TEST_P(HostileJson, OverflowingNumbersIngestAsDefaults) {
  TestServer s(on_backend(GetParam()));
  const std::string digits(10000, '9');
  struct Case {
    std::string body;
    bool gzip;
  };
  const Case cases[] = {
      {R"({"node_id":"of-1","signals":[{"freq_mhz":433.92,"power_db":1e309,"hits":-1e400}]})",
       false},
      {R"([{"node_id":"of-2","freq_mhz":101.1,"power_db":-1e400,"noise_floor_db":)" + digits +
           "}, -" + digits + "]",
       false},
      {R"({"node_id":"of-3","freq_mhz":1e400,"frequency_hz":5e8,"client_clock_offset_sec":1e400})",
       false},
      {R"({"node_id":"of-4","sweep_id":1e400,"node_gps":{"lat":1e400,"lon":5.2},
          "signals":[{"freq_mhz":200,"power_db":1E+999}, 1e400]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    // A retried body is answered the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = http_request("POST", s.url("/api/ingest"), c.gzip ? gzip_bytes(c.body) : c.body);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(Json::parse(r.body)["processed"], 1) << r.body;
    }
  }
  const auto rows =
      query(s.app(), "SELECT node_id, freq_mhz, power_db FROM signals ORDER BY node_id");
  ASSERT_EQ(rows.size(), 4u);
  const double freqs[] = {433.92, 101.1, 500.0, 200.0};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].get("node_id").text(), "of-" + std::to_string(i + 1));
    EXPECT_EQ(rows[i].get("freq_mhz").as_double(), freqs[i]);
    EXPECT_EQ(rows[i].get("power_db").as_double(), -85.0);
  }
  const auto node = query(s.app(), "SELECT lat, lon FROM nodes WHERE node_id = 'of-4'");
  ASSERT_EQ(node.size(), 1u);
  EXPECT_TRUE(node[0].get("lat").is_null());
  EXPECT_EQ(node[0].get("lon").as_double(), 5.2);
}

// The other routes that read a JSON body answer an overflowing number as they answer null.
TEST_P(HostileJson, OverflowingNumbersOnOtherRoutesReadAsNull) {
  TestServer s(on_backend(GetParam()));
  struct Case {
    const char* path;
    const char* overflow;
    const char* null;
    bool same_body;  // whether the whole answer must match (no task ids or times in it)
  };
  const Case cases[] = {
      {"/api/db/auto_optimize", R"({"interval_sec":1e400})", R"({"interval_sec":null})", true},
      {"/api/signals/reorder", R"({"ordered_ids":[1e400,-1e400]})",
       R"({"ordered_ids":[null,null]})", true},
      {"/api/signals/mark_passed", R"({"older_than_sec":1e309})", R"({"older_than_sec":null})",
       false},
      {"/api/tasks/run", R"({"task_type":"RAM_OPTIMIZE","params":{"x":-1e999}})",
       R"({"task_type":"RAM_OPTIMIZE","params":{"x":null}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto with_null = http_request("POST", s.url(c.path), c.null);
    auto with_overflow = http_request("POST", s.url(c.path), c.overflow);
    EXPECT_LT(with_overflow.status, 500) << with_overflow.body;
    EXPECT_EQ(with_overflow.status, with_null.status) << with_overflow.body;
    if (c.same_body) {
      EXPECT_EQ(with_overflow.body, with_null.body);
    }
  }
}

// Nesting deep enough to exhaust a stack is refused with 400 wherever it stands, and the server
// goes on answering.
TEST_P(HostileJson, DeepNestingIsRefusedAndTheServerLives) {
  TestServer s(on_backend(GetParam()));
  const std::string deep = nested_objects(70000);
  struct Case {
    const char* path;
    std::string body;
    bool gzip;
  };
  const Case cases[] = {
      {"/api/ingest", R"({"node_id":"rx","node_gps":)" + deep + "}", false},
      {"/api/ingest", R"({"node_id":"rx","node_gps":)" + nested_objects(100000) + "}", false},
      {"/api/ingest", R"({"node_id":"rx","signals":[],"node":)" + deep + "}", false},
      {"/api/ingest", R"({"node_id":"rx","meta":)" + deep + "}", false},
      {"/api/ingest", R"({"node_id":"rx","signals":[{"freq_mhz":1,"x":)" + deep + "}]}", false},
      {"/api/ingest", "[" + deep + "]", false},
      {"/api/ingest", R"({"node_id":"rx","node_gps":)" + deep + "}", true},
      {"/api/ingest", R"({"node_id":"rx","node_gps":)" + nested_objects(MAX_JSON_DEPTH) + "}",
       false},
      {"/api/tasks/run", R"({"task_type":"RAM_OPTIMIZE","params":)" + deep + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60) + (c.gzip ? " (gzip)" : ""));
    auto r = http_request("POST", s.url(c.path), c.gzip ? gzip_bytes(c.body) : c.body);
    ASSERT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(Json::parse(r.body)["error"], "JSON nesting exceeds 100 levels.");
    EXPECT_EQ(http_request("GET", s.url("/api/tasks")).status, 200);
  }
  EXPECT_TRUE(query(s.app(), "SELECT node_id FROM nodes").empty());
  EXPECT_TRUE(query(s.app(), "SELECT id FROM signals").empty());

  // At the bound itself the node object is kept, nesting and all.
  auto fits =
      http_request("POST", s.url("/api/ingest"),
                   R"({"node_id":"rx","node_gps":)" + nested_objects(MAX_JSON_DEPTH - 1) + "}");
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(node_ids(s.app(), "nodes"), std::set<std::string>{"rx"});
}

// An empty or blank node id passes to the next key of its chain instead of folding nodes into
// the default "node-1".
TEST_P(HostileJson, EmptyNodeIdsPassToTheNextKey) {
  TestServer s(on_backend(GetParam()));
  for (
      const char* body : {
          R"({"node_id":"","receiver_id":"rx-a","signals":[{"freq_mhz":433.92}]})",
          R"({"node_id":"  ","receiver_id":"rx-b","signals":[{"freq_mhz":433.92}]})",
          R"({"node_id":"rx-c","signals":[{"freq_mhz":433.92,"node_id":"","receiver_id":"rx-d"}]})",
          R"({"node_id":"","receiver_id":" ","node_name":"rx-e","freq_mhz":433.92})",
          R"({"node_id":"rx-f","node_gps":{"node_id":" ","id":"rx-g","lat":1,"lon":2}})",
      }) {
    auto r = http_request("POST", s.url("/api/ingest"), body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
  }
  EXPECT_EQ(node_ids(s.app(), "signals"), (std::set<std::string>{"rx-a", "rx-b", "rx-d", "rx-e"}));
  const auto nodes = node_ids(s.app(), "nodes");
  EXPECT_TRUE(nodes.count("rx-g")) << ::testing::PrintToString(nodes);
  EXPECT_FALSE(nodes.count("node-1")) << ::testing::PrintToString(nodes);
  EXPECT_FALSE(nodes.count("")) << ::testing::PrintToString(nodes);
}

INSTANTIATE_TEST_SUITE_P(Backends, HostileJson, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
