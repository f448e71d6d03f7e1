// Node health of one node, its JSON record, and the node-online SQL condition's text.
#include "ingest/node_health.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.hpp"

namespace quellor::ingest {
namespace {

constexpr double kNow = 1'714'557'600.0;  // 2024-05-01T10:00:00Z

// Each row gives the facts about one node and what they must come to. The age counts from the
// first source that yields a time: a heartbeat above 0, else the sweep time, else the last-seen
// text. An offline word outranks the age, so OFFLINE with a heartbeat 1 s old is still offline.
TEST(NodeHealthClassify, HeartbeatFallbacksTimeoutAndOfflineWords) {
  struct Case {
    const char* name;
    NodeHeartbeatFacts facts;
    // Seconds a node may stay silent, the limit itself included: age 120 passes, 120.1 does not. 0
    // switches the age check off, but not the offline words.
    double timeout;
    bool online;
    // Empty when no source gave a time. That differs from 0.0, which a heartbeat ahead of the
    // clock yields.
    std::optional<double> age;
    double hb;
  };
  const auto hb = [](double epoch, std::optional<std::string> status = std::nullopt) {
    return NodeHeartbeatFacts{std::move(status), "", 0.0, epoch};
  };
  const Case cases[] = {
      {"heartbeat exactly at the timeout", hb(kNow - 120), 120, true, 120.0, kNow - 120},
      {"heartbeat just past the timeout", hb(kNow - 120.1), 120, false, 120.1, kNow - 120.1},
      {"heartbeat in the future", hb(kNow + 30), 120, true, 0.0, kNow + 30},
      {"sweep time when no heartbeat",
       {std::nullopt, "", kNow - 10, 0.0},
       120,
       true,
       10.0,
       kNow - 10},
      {"sweep time when heartbeat negative",
       {std::nullopt, "", kNow - 10, -5.0},
       120,
       true,
       10.0,
       kNow - 10},
      {"last-seen text when both times are 0",
       {std::nullopt, "2024-05-01T10:00:00Z", 0.0, 0.0},
       120,
       true,
       0.0,
       kNow},
      {"last-seen text ignored when a time exists",
       {std::nullopt, "2024-05-01T10:00:00Z", kNow - 500, 0.0},
       120,
       false,
       500.0,
       kNow - 500},
      {"unreadable last-seen text",
       {std::nullopt, "yesterday", 0.0, 0.0},
       120,
       false,
       std::nullopt,
       0.0},
      {"nothing known", {}, 120, false, std::nullopt, 0.0},
      {"offline word beats a fresh heartbeat", hb(kNow - 1, "OFFLINE"), 120, false, 1.0, kNow - 1},
      {"offline word in lower case", hb(kNow - 1, "failed"), 120, false, 1.0, kNow - 1},
      {"other word is no offline word", hb(kNow - 1, "DEGRADED"), 120, true, 1.0, kNow - 1},
      {"timeout 0: nothing known is online", {}, 0, true, std::nullopt, 0.0},
      {"timeout 0: old heartbeat is online", hb(kNow - 99999), 0, true, 99999.0, kNow - 99999},
      {"timeout 0: ERROR stays offline", hb(kNow, "ERROR"), 0, false, 0.0, kNow},
      {"timeout 0: DISCONNECTED stays offline", hb(kNow, "Disconnected"), 0, false, 0.0, kNow},
  };
  for (const Case& c : cases) {
    const NodeHealthRecord r = classify_node_health("n", c.facts, kNow, c.timeout);
    EXPECT_EQ(r.online, c.online) << c.name;
    EXPECT_EQ(r.node_status(), c.online ? "ONLINE" : "OFFLINE") << c.name;
    // Exact equality works because the age is rounded to one decimal: near kNow a double cannot
    // hold the .1 of 120.1 exactly, so the raw difference would not match.
    EXPECT_EQ(r.heartbeat_age_sec, c.age) << c.name;
    EXPECT_EQ(r.last_heartbeat_epoch, c.hb) << c.name;
  }
}

TEST(NodeHealthClassify, RecordAndMapJson) {
  NodeHealthMap map;
  // node-b goes in first but the JSON lists node-a first, sorted by id. The age 12.34 comes out as
  // 12.3, while the epoch keeps its decimals.
  map["node-b"] = classify_node_health("node-b", {std::nullopt, "", 0.0, kNow - 12.34}, kNow, 120);
  map["node-a"] = classify_node_health("node-a", {}, kNow, 120);
  EXPECT_EQ(dump_json(node_health_map_json(map)),
            "{\"node-a\":{\"node_id\":\"node-a\",\"online\":false,\"node_status\":\"OFFLINE\","
            "\"heartbeat_age_sec\":null,\"last_heartbeat_epoch\":0.0},"
            "\"node-b\":{\"node_id\":\"node-b\",\"online\":true,\"node_status\":\"ONLINE\","
            "\"heartbeat_age_sec\":12.3,\"last_heartbeat_epoch\":1714557587.66}}");
}

TEST(NodeHealthSql, ConditionBindsTheReferenceAndRefusesOddAliases) {
  const SqlFragment a = node_online_condition("n", kNow, 120);
  const SqlFragment b = node_online_condition("n", kNow + 3600, 30);
  EXPECT_EQ(a.sql, b.sql);  // the text never carries a time: one prepared statement serves all
  EXPECT_EQ(std::count(a.sql.begin(), a.sql.end(), '?'), 1);
  ASSERT_EQ(a.params.size(), 1u);
  // The reference is now minus the timeout, 1714557480 here, worked out before binding, so a
  // single placeholder covers both inputs.
  EXPECT_EQ(a.params[0], storage::Value(kNow - 120));
  EXPECT_NE(a.sql.find("n.last_heartbeat_epoch"), std::string::npos);
  EXPECT_NE(node_online_condition("nodes_2", kNow, 1).sql.find("nodes_2.status"),
            std::string::npos);
  // An alias becomes part of the SQL text, where no bound parameter can stand in for it, so it has
  // to be a plain identifier: nodes_2 passes; an empty name, a leading digit, a dot, a blank, a
  // semicolon or a backtick does not.
  for (const char* alias : {"", "n; DROP TABLE nodes", "1n", "n.x", "n`"}) {
    EXPECT_THROW(node_online_condition(alias, kNow, 120), std::invalid_argument) << alias;
  }
}

}  // namespace
}  // namespace quellor::ingest
