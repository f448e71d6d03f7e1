// The same ingests, posted to the real server on SQLite and on MariaDB, leave the same rows in
// every table the ingest writes and give the same listing and active-now answers: node ids
// that differ only in case, accent, emoji or a trailing blank stay apart, over-long texts are
// cut the same way instead of failing the batch, text sorts are in byte order.
//
// The only differences between the backends this suite accepts:
//  - ids: MariaDB spends an auto-increment value on an upsert that updates a row, SQLite does
//    not (both hand ids out in insertion order, so sorts that fall back to the id agree);
//  - nodes.meta_json of a node that never sent a node object: the column's default, '{}' on
//    SQLite and NULL on MySQL (read here as '{}');
//  - what depends on the moment of the call: nodes.last_seen, last_sweep_epoch and
//    last_heartbeat_epoch; event_at, event_epoch and absent_sec of presence events; in the
//    answers age_sec, generated_at and the heartbeat ages and epochs of node_health;
//  - the search's case rule beyond ASCII letters (MySQL also folds the case of other letters)
//    and the frequency as text (SQLite "100.0", MySQL "100"): no search below depends on them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "storage/text_widths.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

using storage::Row;
using storage::Value;

// Columns each compared table may differ in, by the list above.
struct TableColumns {
  const char* table;
  std::set<std::string> ignored;
};
const TableColumns kComparedTables[] = {
    {"signals", {"id"}},
    {"nodes", {"last_seen", "last_sweep_epoch", "last_heartbeat_epoch"}},
    {"signal_change_events", {"id"}},
    {"signal_presence_events", {"id", "event_at", "event_epoch", "absent_sec"}},
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string render(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_int()) return "i:" + std::to_string(v.int_value());
  if (v.is_double()) return "d:" + v.debug_string();
  return "t:" + v.text();
}

std::string url_escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// Removes what may differ (see the list above) from an answer of /api/signals or
// /api/signals/active, in place.
void strip_call_dependent(Json& doc) {
  doc.erase("generated_at");
  auto strip_rows = [](Json& rows) {
    for (Json& row : rows) {
      row.erase("id");
      row.erase("age_sec");
    }
  };
  if (doc.contains("signals")) strip_rows(doc["signals"]);
  if (doc.contains("signals_by_node")) {
    for (auto& [node, rows] : doc["signals_by_node"].items()) strip_rows(rows);
  }
  if (doc.contains("nodes")) {
    for (Json& node : doc["nodes"]) {
      for (const char* key : {"last_seen", "last_sweep_epoch", "last_heartbeat_epoch"}) {
        node.erase(key);
      }
      if (node.contains("meta_json") && node["meta_json"].is_null()) node["meta_json"] = "{}";
    }
  }
  if (doc.contains("node_health")) {
    for (auto& [node, health] : doc["node_health"].items()) {
      health.erase("heartbeat_age_sec");
      health.erase("last_heartbeat_epoch");
    }
  }
}

// Where two JSON values first differ ("" when they are equal, key order included).
std::string first_difference(const Json& a, const Json& b, const std::string& path = "$") {
  if (a.type() != b.type()) return path + ": " + a.dump() + " vs " + b.dump();
  if (a.is_array()) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      if (auto d = first_difference(a[i], b[i], path + "[" + std::to_string(i) + "]"); !d.empty())
        return d;
    }
    if (a.size() != b.size()) {
      return path + ": " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) +
             " elements";
    }
    return "";
  }
  if (a.is_object()) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
      if (ia.key() != ib.key()) return path + ": key " + ia.key() + " vs " + ib.key();
      if (auto d = first_difference(ia.value(), ib.value(), path + "." + ia.key()); !d.empty())
        return d;
    }
    if (ia != a.end() || ib != b.end()) return path + ": " + a.dump() + " vs " + b.dump();
    return "";
  }
  return a == b ? "" : path + ": " + a.dump() + " vs " + b.dump();
}

// Lines in one list and not in the other, for a readable failure.
std::string line_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  std::vector<std::string> only;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
  for (const auto& l : only) out += "\n  only on SQLite: " + l;
  only.clear();
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only));
  for (const auto& l : only) out += "\n  only on MariaDB: " + l;
  return out;
}

class BackendParity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mysql_available()) GTEST_SKIP() << "no MySQL test server";
    sqlite_ = std::make_unique<TestServer>(on_backend("sqlite"));
    mysql_ = std::make_unique<TestServer>(on_backend("mysql"));
  }

  // One detection at `t0 + dt` (a fixed moment, so that stored times agree).
  Json rec(double freq, double power, int dt, Json extra = Json::object()) const {
    Json r = {{"freq_mhz", freq}, {"power_db", power}, {"captured_epoch", t0_ + dt}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  }
  static Json batch(const std::string& node, Json signals) {
    return {{"node_id", node}, {"signals", std::move(signals)}};
  }

  // Posts `payload` to both servers; each must take it.
  void ingest(const Json& payload) {
    const std::string body = payload.dump();
    for (auto [name, server] : {std::pair{"SQLite", sqlite_.get()}, {"MariaDB", mysql_.get()}}) {
      auto r = http_request("POST", server->url("/api/ingest"), body);
      EXPECT_EQ(r.status, 200) << name << ": " << r.body << "\nfor " << body.substr(0, 300);
    }
  }

  static Json get(TestServer& s, const std::string& target) {
    auto r = http_request("GET", s.url(target));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    Json doc = r.status == 200 ? Json::parse(r.body) : Json::object();
    strip_call_dependent(doc);
    return doc;
  }

  // Both answers to `target`; they must agree.
  Json compare_answers(const std::string& target) {
    Json a = get(*sqlite_, target);
    Json b = get(*mysql_, target);
    EXPECT_EQ(first_difference(a, b), "") << target;
    return a;
  }

  // Every row of `t.table` without its ignored columns, one sorted line per row.
  static std::vector<std::string> table_lines(TestServer& s, const TableColumns& t) {
    std::vector<std::string> lines;
    s.app().db->with_conn([&](storage::Connection& c) {
      for (const Row& r : c.execute(std::string("SELECT * FROM ") + t.table).rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
          const std::string& column = r.column_name(i);
          if (t.ignored.contains(column)) continue;
          const bool default_meta = column == "meta_json" && r[i].is_null();
          line += column + "=" + (default_meta ? std::string("t:{}") : render(r[i])) + " ";
        }
        lines.push_back(std::move(line));
      }
    });
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::set<std::string> sqlite_node_ids() {
    std::set<std::string> ids;
    sqlite_->app().db->with_conn([&](storage::Connection& c) {
      for (const Row& r : c.execute("SELECT node_id FROM nodes").rows) ids.insert(r[0].text());
    });
    return ids;
  }

  double t0_ = std::floor(now_epoch()) - 300;
  std::unique_ptr<TestServer> sqlite_;
  std::unique_ptr<TestServer> mysql_;
};

TEST_F(BackendParity, SameIngestsGiveTheSameRowsAndAnswers) {
  // Node ids that differ only in case, accent, emoji.
  ingest(batch("Alpha", {rec(433.92, -70.0, 0, {{"match_tag", "KEY_FOB"}}),
                         rec(868.3, -80.0, 0, {{"match_tag", "beta"}})}));
  ingest(batch("ALPHA", {rec(433.92, -60.0, 1, {{"match_tag", "key_fob"}})}));
  ingest(batch("café", {rec(100.0, -75.0, 2, {{"match_tag", "Éclair"}})}));
  ingest(batch("cafe", {rec(100.0, -65.0, 3, {{"match_tag", "eclair"}})}));
  ingest(batch("📡 north", {rec(150.0, -71.0, 4)}));
  ingest(batch("🛰 north", {rec(150.0, -72.0, 5)}));
  // A hits-weighted mean half-way between two hundredths: (-61.4 + -61.5) / 2.
  ingest(batch("avg", {rec(200.0, -61.4, 6)}));
  ingest(batch("avg", {rec(200.0, -61.5, 7)}));

  // Texts longer than their columns, among good records of the same batch.
  const std::string long_emoji_node = repeat("📡", storage::NODE_ID_WIDTH + 1);
  const std::string blank_at_cut = repeat("x", storage::NODE_ID_WIDTH - 1) + " y";
  ingest(batch("long",
               {
                   rec(300.0, -70.0, 8),
                   rec(301.0, -70.0, 8,
                       {{"gps_mode", repeat("G", storage::GPS_MODE_WIDTH + 1)},
                        {"status", repeat("q", storage::STATUS_WIDTH + 1)}}),
                   rec(302.0, -70.0, 8, {{"node_id", long_emoji_node}}),
                   rec(303.0, -70.0, 8, {{"first_seen", "unknown " + repeat("z", 57)}}),
                   // Cut to 127 x and a blank: another node than 127 x.
                   rec(304.0, -70.0, 8, {{"node_id", blank_at_cut}}),
                   rec(304.0, -71.0, 8, {{"node_id", repeat("x", storage::NODE_ID_WIDTH - 1)}}),
               }));
  // Node objects with over-long texts: a node heartbeat and a GPS heartbeat.
  ingest({{"node_id", repeat("n", storage::NODE_ID_WIDTH + 1)},
          {"status", repeat("s", storage::STATUS_WIDTH + 1)},
          {"gps_mode", repeat("g", storage::GPS_MODE_WIDTH + 1)}});
  ingest({{"node_gps",
           {{"node_id", "gps-" + repeat("h", storage::NODE_ID_WIDTH)},
            {"lat", 1.5},
            {"lon", 2.5},
            {"mode", repeat("m", 40)}}}});

  // Presence: RX-1 misses its signal in three empty sweeps, then hears it again; rx-1 is
  // another node and keeps its signal.
  ingest(batch("RX-1", {rec(500.0, -70.0, 9)}));
  ingest(batch("rx-1", {rec(500.0, -72.0, 9)}));
  for (int i = 0; i < 3; ++i) ingest(batch("RX-1", Json::array()));
  ingest(batch("RX-1", {rec(500.0, -69.0, 10)}));
  for (int i = 0; i < 3; ++i) ingest(batch("RX-1", Json::array()));

  // The reference answers are right, not only equal.
  const std::set<std::string> ids = sqlite_node_ids();
  for (const std::string& id :
       {std::string("Alpha"), std::string("ALPHA"), std::string("café"), std::string("cafe"),
        std::string("📡 north"), std::string("🛰 north"), std::string("RX-1"), std::string("rx-1"),
        repeat("📡", storage::NODE_ID_WIDTH), repeat("x", storage::NODE_ID_WIDTH - 1) + " ",
        repeat("x", storage::NODE_ID_WIDTH - 1), repeat("n", storage::NODE_ID_WIDTH),
        "gps-" + repeat("h", storage::NODE_ID_WIDTH - 4)}) {
    EXPECT_TRUE(ids.contains(id)) << id;
  }
  EXPECT_EQ(table_lines(*sqlite_, {"signal_presence_events", {}}).size(), 3u)
      << "DISAPPEARED, RETURNED, DISAPPEARED of RX-1";

  for (const TableColumns& t : kComparedTables) {
    const auto a = table_lines(*sqlite_, t);
    const auto b = table_lines(*mysql_, t);
    EXPECT_EQ(a.size(), b.size()) << t.table;
    EXPECT_TRUE(a == b) << t.table << line_difference(a, b);
  }

  // Exact node filters.
  const std::string window = "active_window_sec=86400";
  for (const std::string node : {"ALPHA", "Alpha", "cafe", "café", "🛰 north"}) {
    const Json doc = compare_answers("/api/signals?" + window + "&node_id=" + url_escape(node));
    ASSERT_GE(doc["signals"].size(), 1u) << node;
    for (const Json& row : doc["signals"]) EXPECT_EQ(row["node_id"], node);
  }
  // Searches: ASCII case is ignored on both backends; accents and emoji are not folded.
  const struct {
    std::string search;
    std::set<std::string> tags;
  } searches[] = {
      {"ECLAIR", {"eclair"}},
      {"clair", {"eclair", "Éclair"}},
      {"key_fob", {"KEY_FOB", "key_fob"}},
  };
  for (const auto& s : searches) {
    const Json doc = compare_answers("/api/signals?" + window + "&search=" + url_escape(s.search));
    std::set<std::string> tags;
    for (const Json& row : doc["signals"]) tags.insert(row["match_tag"].get<std::string>());
    EXPECT_EQ(tags, s.tags) << s.search;
  }
  const Json emoji = compare_answers("/api/signals?" + window + "&search=" + url_escape("🛰"));
  ASSERT_EQ(emoji["signals"].size(), 1u);
  EXPECT_EQ(emoji["signals"][0]["node_id"], "🛰 north");

  // Sorting by text columns, both directions: byte order on both backends.
  for (const char* key : {"node_id", "match_tag", "status", "signal_type", "rf_diag"}) {
    for (const char* dir : {"asc", "desc"}) {
      compare_answers("/api/signals?" + window + "&unlimited=1&sort_by=" + key +
                      "&sort_dir=" + dir + "&secondary_sort=freq_mhz&secondary_dir=asc");
    }
  }
  const Json by_node = compare_answers("/api/signals?" + window + "&sort_by=node_id");
  std::vector<std::string> order;
  for (const Json& row : by_node["signals"]) order.push_back(row["node_id"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "not in byte order";

  // The active-now answer in both modes, node_counts and node_sweeps included.
  for (const char* mode : {"latest_sweep", "window"}) {
    const Json doc = compare_answers("/api/signals/active?" + window +
                                     "&sort_by=node_id&sort_dir=asc&sweep_mode=" + mode);
    std::vector<std::string> keys;
    for (const auto& [key, sweep] : doc["node_sweeps"].items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << mode;
    EXPECT_EQ(doc["node_counts"]["rx-1"], 1) << mode;
  }
}

}  // namespace
}  // namespace quellor::testing
