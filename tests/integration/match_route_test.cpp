// GET /api/history/matches over HTTP on both backends: how the query parameters reach the
// comparison, and the login gate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "server/auth_gate.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Asks a running server for the match comparison over HTTP and checks fields of the JSON it sends
// back. The parameterized test seeds one database through direct SQL before its first request,
// then varies the query string alone, so a different answer comes from the parameters. The
// expected counts rest on the seeded ages and hits. The separate gate test swaps in a stub for the
// login check and compares the status with and without a key.
class MatchRoute : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
  // Writes past the ingest route, which lets the test pick exact ages, snapshot ids and hit
  // counts.
  static void sql(TestServer& s, const std::string& text) {
    s.app().db->write_txn([&](storage::Connection& c) { c.execute(text); });
  }
  // Appends `query` unchanged, so it must be empty or start with `?` and be percent-encoded
  // already. The checks are EXPECT because gtest's ASSERT needs a function that returns void.
  static Json get(TestServer& s, const std::string& query) {
    auto r = http_request("GET", s.url("/api/history/matches" + query));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"].rfind("application/json", 0), 0u);
    return Json::parse(r.body);
  }
};

TEST_P(MatchRoute, QueryParameters) {
  TestServer s(on_backend(GetParam()));
  // Tags A, B and C on node n1; A was last seen 1000 s ago. Snapshot #1 holds A with 4 hits,
  // snapshot #2 (the latest) nothing.
  const double now = now_epoch();
  int bucket = 0;
  for (const auto& [tag, age] :
       std::vector<std::pair<std::string, double>>{{"A", 1000.0}, {"B", 0.0}, {"C", 0.0}}) {
    const std::string seen = std::to_string(now - age);
    sql(s,
        "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
        "avg_power_db, peak_power_db, min_power_db, hits, match_tag, node_id, first_seen, "
        "last_seen, first_seen_epoch, last_seen_epoch) VALUES (100.0, " +
            std::to_string(++bucket) +
            ", '1-1000 MHz', '1-100 MHz', -60, -60, -60, -60, -60, 2, '" + tag +
            "', 'n1', 't', 't', " + seen + ", " + seen + ")");
  }
  sql(s,
      "INSERT INTO history_snapshots (id, label, created_at, created_epoch) VALUES "
      "(1, 'first', 't', 1000), (2, 'second', 't', 2000)");
  sql(s,
      "INSERT INTO match_hit_history (snapshot_id, match_tag, total_hits, recorded_epoch) "
      "VALUES (1, 'A', 4, 1000)");

  const Json plain = get(s, "");
  EXPECT_EQ(plain["node_id"], "ALL_SEPARATED");
  EXPECT_EQ(plain["comparison"][0]["node_id"], "ALL");
  EXPECT_EQ(plain["compare_mode"], "previous");
  EXPECT_EQ(plain["baseline_snapshot_id"], 2);
  // With no window given, B and C (age 0) count as receiving and A (1000 s) does not, hence 2.
  EXPECT_EQ(plain["node_overviews"][0]["receiving"]["count"], 2);

  struct Case {
    std::string query;
    const char* key;
    Json want;
  };
  // Blank entries drop out of `matches`: `A,,B,%20` leaves A and B, while a list of blanks alone
  // selects all three tags. An unknown tag leaves an empty selection. Snapshot id 1.4 reads as 1;
  // 0 and `first` fall back to the latest snapshot, 2; the absent id 77 turns the mode back to
  // `previous`.
  const Case cases[] = {
      {"?matches=A,,B,%20", "selected_matches", Json::parse(R"(["A","B"])")},
      {"?matches=%20,,", "selected_matches", Json::parse(R"(["A","B","C"])")},
      {"?matches=Z", "selected_matches", Json::array()},
      {"?compare_mode=snapshot&snapshot_id=1", "baseline_snapshot_id", 1},
      {"?compare_mode=snapshot&snapshot_id=1.4", "baseline_snapshot_id", 1},
      {"?compare_mode=snapshot&snapshot_id=0", "baseline_snapshot_id", 2},
      {"?compare_mode=snapshot&snapshot_id=first", "baseline_snapshot_id", 2},
      {"?compare_mode=snapshot&snapshot_id=77", "compare_mode", "previous"},
      {"?compare_mode=past_max", "baseline_label", "All-Past Max (2 snapshots)"},
      {"?node_id=ALL", "node_id", "ALL"},
      {"?node_id=n1", "node_id", "n1"},
      {"?node_id=%20", "node_id", "ALL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(get(s, c.query)[c.key], c.want);
  }

  // The window reads leniently; an unreadable one is the default 300 s.
  for (const auto& [query, receiving] :
       std::vector<std::pair<std::string, int>>{{"?active_window_sec=2000", 3},
                                                {"?active_window_sec=2000%20db", 3},
                                                {"?active_window_sec=soon", 2}}) {
    SCOPED_TRACE(query);
    // A window of 2000 s takes in A at 1000 s, so all three count. `2000 db` is read by its
    // leading number, and `soon` leaves the default, which shuts A out again.
    EXPECT_EQ(get(s, query)["node_overviews"][0]["receiving"]["count"], receiving);
  }
  const Json past = get(s, "?compare_mode=snapshot&snapshot_id=1&matches=A");
  EXPECT_EQ(past["comparison"][0]["past_hits"], 4.0);
  EXPECT_EQ(past["comparison"][0]["trend"], "LOWERING");
  // A has 2 hits now against 4 in snapshot 1: (2 - 4) / 4 = -50 %.
  EXPECT_EQ(past["comparison"][0]["pct_change"], -50.0);
}

INSTANTIATE_TEST_SUITE_P(Backends, MatchRoute, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

class KeyGate : public server::AuthGate {
 public:
  bool enabled() const override { return true; }
  bool allow_public_ingest() const override { return true; }
  // Accepts the key header only if the caller permits that form. `key` is tested before it is
  // dereferenced, since a request may lack the header.
  bool is_authenticated(const server::http::Request& req, bool allow_api_header) const override {
    auto key = req.header("X-API-Key");
    return allow_api_header && key && *key == "good";
  }
};

TEST(MatchRouteGate, NeedsCredentialsWhenLoginIsOn) {
  TestServer s({}, [](server::ServerApp& app) { app.ctx->web_auth = std::make_shared<KeyGate>(); });
  EXPECT_EQ(http_request("GET", s.url("/api/history/matches")).status, 401);
  auto r = http_request("GET", s.url("/api/history/matches"), "",
                        {std::vector<std::string>{"X-API-Key: good"}});
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace quellor::testing
