// Node health read from stored `nodes` rows, and the node-online SQL condition run inside a
// real query on both backends, checked against the health map.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ingest/node_health.hpp"
#include "storage_test_support.hpp"

namespace quellor::ingest {
namespace {

using storage::Connection;
using storage::SignalDatabase;
using storage::Value;
using storage::testing_support::BackendTest;
using storage::testing_support::open_db;

// Stores one fixed set of node rows on each backend and decides which nodes are online in two
// ways: through the health map built in C++ and through the SQL condition joined into a signals
// query. SetUp writes the nodes and the signals that refer to them in one transaction, and the
// tests then only read. Stored times are offsets from this constant, which the tests also use as
// the base of the reference time, so no result depends on the wall clock.
constexpr double kNow = 1'714'557'600.0;  // 2024-05-01T10:00:00Z

// The Value fields can hold NULL, which the null-status and null-times rows need; the plain
// strings cannot.
struct NodeRow {
  const char* node_id;
  Value status;
  const char* last_seen;
  Value last_sweep_epoch;
  Value last_heartbeat_epoch;
};

// Every heartbeat rule the two forms share, plus the last-seen fallback only the map has.
const std::vector<NodeRow>& node_rows() {
  // The timeout is inclusive: an age of exactly 120 s is online, 120.5 s is not.
  static const std::vector<NodeRow> rows = {
      {"at-timeout", "ONLINE", "", 0.0, kNow - 120},
      {"past-timeout", "ONLINE", "", 0.0, kNow - 120.5},
      {"sweep-only", "ONLINE", "", kNow - 30, 0.0},
      {"null-times", "ONLINE", "", Value(), Value()},
      {"null-status", Value(), "", 0.0, kNow - 1},
      {"failed-lower", "failed", "", 0.0, kNow - 1},
      {"disconnected", "DISCONNECTED", "", kNow - 1, kNow - 1},
      {"text-only", "ONLINE", "2024-05-01T09:59:00Z", 0.0, 0.0},
  };
  return rows;
}

class NodeHealthStorageTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this override has to stop by
    // itself. db_ then stays null, and the reset in TearDown does nothing.
    if (!scratch_) return;    // skipped
    db_ = open_db(config());  // node timeout 120 s
    db_->write_txn([](Connection& c) {
      for (const NodeRow& n : node_rows()) {
        c.execute(
            "INSERT INTO nodes (node_id, status, last_seen, last_sweep_epoch, "
            "last_heartbeat_epoch) VALUES (?, ?, ?, ?, ?)",
            {n.node_id, n.status, n.last_seen, n.last_sweep_epoch, n.last_heartbeat_epoch});
        // One signal per node, plus one whose node has no row at all.
        c.execute(
            "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
            "avg_power_db, peak_power_db, min_power_db, node_id, first_seen, last_seen, "
            "first_seen_epoch, last_seen_epoch) VALUES (433.92, 86784, '1-1000 MHz', "
            "'300-500 MHz', -60, -60, -60, -60, -60, ?, 'x', 'x', ?, ?)",
            {n.node_id, kNow, kNow});
      }
      // The LEFT JOIN gives this signal NULL for every node column, so the condition is also
      // tested on a missing node, which must not count as online.
      c.execute(
          "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
          "avg_power_db, peak_power_db, min_power_db, node_id, first_seen, last_seen, "
          "first_seen_epoch, last_seen_epoch) VALUES (433.92, 86784, '1-1000 MHz', "
          "'300-500 MHz', -60, -60, -60, -60, -60, 'no-node-row', 'x', 'x', ?, ?)",
          {kNow, kNow});
    });
  }
  void TearDown() override {
    // Released before the base class tears down the scratch database it was opened on.
    db_.reset();
    BackendTest::TearDown();
  }

  // The alias "n" handed to the condition must match the join below. The statement has no
  // placeholders of its own, so the condition's parameters can be passed unchanged.
  std::set<std::string> online_by_sql(double ref, double timeout) {
    const SqlFragment cond = node_online_condition("n", ref, timeout);
    std::set<std::string> out;
    db_->with_conn([&](Connection& c) {
      for (const auto& r : c.execute("SELECT s.node_id FROM signals s LEFT JOIN nodes n ON "
                                     "n.node_id = s.node_id WHERE " +
                                         cond.sql,
                                     cond.params)
                               .rows) {
        out.insert(r.at("node_id").text());
      }
    });
    return out;
  }

  std::unique_ptr<SignalDatabase> db_;
};

TEST_P(NodeHealthStorageTest, MapReadsStoredRowsInIdOrder) {
  const NodeHealthMap map = get_node_health_map(*db_, kNow);
  std::vector<std::string> ids;
  for (const auto& [id, rec] : map) ids.push_back(id);
  // The rows were inserted in another order, so this also checks that the map iterates by id.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"at-timeout", "disconnected", "failed-lower", "null-status",
                                      "null-times", "past-timeout", "sweep-only", "text-only"}));
  struct Expect {
    const char* id;
    bool online;
    std::optional<double> age;
    double hb;
  };
  // For text-only the time comes from parsing last_seen: 09:59:00 is 60 s before the reference.
  // failed-lower and disconnected have a fresh age of 1 s and are offline through their status
  // alone.
  const Expect expected[] = {
      {"at-timeout", true, 120.0, kNow - 120}, {"past-timeout", false, 120.5, kNow - 120.5},
      {"sweep-only", true, 30.0, kNow - 30},   {"null-times", false, std::nullopt, 0.0},
      {"null-status", true, 1.0, kNow - 1},    {"failed-lower", false, 1.0, kNow - 1},
      {"disconnected", false, 1.0, kNow - 1},  {"text-only", true, 60.0, kNow - 60},
  };
  for (const Expect& e : expected) {
    const NodeHealthRecord& r = map.at(e.id);
    EXPECT_EQ(r.node_id, e.id);
    EXPECT_EQ(r.online, e.online) << e.id;
    EXPECT_EQ(r.heartbeat_age_sec, e.age) << e.id;
    EXPECT_EQ(r.last_heartbeat_epoch, e.hb) << e.id;
  }
}

TEST_P(NodeHealthStorageTest, SqlConditionAgreesWithTheMap) {
  // Each later reference drops a node: at +0.5 s at-timeout is 120.5 s old, and at +100 s
  // sweep-only is 130 s old, which leaves only null-status at 101 s.
  for (double ref : {kNow, kNow + 0.5, kNow + 100}) {
    std::set<std::string> from_map;
    for (const auto& [id, rec] : get_node_health_map(db_->acquire_conn().conn(), 120, ref)) {
      // The SQL form has no last-seen text fallback: such a node is offline there.
      if (rec.online && id != "text-only") from_map.insert(id);
    }
    EXPECT_EQ(online_by_sql(ref, 120), from_map) << "reference " << ref;
  }
  // Spot checks of the first reference: boundary, fallback, case of the status word.
  EXPECT_EQ(online_by_sql(kNow, 120),
            (std::set<std::string>{"at-timeout", "null-status", "sweep-only"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeHealthStorageTest, ::testing::Values("sqlite", "mysql"),
                         storage::testing_support::backend_name);

}  // namespace
}  // namespace quellor::ingest
