// Batched inserts on MariaDB: statement texts, how rows are cut into groups, both batchings
// (parameter arrays, multi-row statements) storing every row, and the batched ingest compared
// row for row with the one-execution-per-row ingest on the same batches, with the server's own
// packet limit and with a small one that forces many groups per batch. Also the plan of the
// prior-state read.
#include "storage/mysql_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "ingest/ingest.hpp"
#include "ingest/ingest_sql.hpp"
#include "storage/db_error.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using namespace testing_support;

// ---- statement texts and plans (no server needed) -------------------------------------------

TEST(MultiRowInsert, OneRowIsTheSingleRowStatementAndSizesAreExact) {
  namespace sql = ingest::sql;
  EXPECT_EQ(multi_row_sql(sql::change_event_rows(), 1), sql::kInsertChangeEvent);
  EXPECT_EQ(multi_row_sql(sql::presence_event_rows(), 1), sql::kInsertPresenceEvent);
  // The upsert differs from the single-row one only in where the running average comes from.
  std::string single(sql::signal_upsert(true));
  const std::string avg_param = "avg_power_db = ?,";
  ASSERT_EQ(single.find(avg_param), single.rfind(avg_param));
  single.replace(single.find(avg_param), avg_param.size(), "avg_power_db = VALUES(avg_power_db),");
  EXPECT_EQ(multi_row_sql(sql::signal_upsert_rows(), 1), single);

  for (const MultiRowInsert& insert :
       {sql::signal_upsert_rows(), sql::change_event_rows(), sql::presence_event_rows()}) {
    for (std::size_t rows : {1u, 2u, 7u, 2000u}) {
      const std::string text = multi_row_sql(insert, rows);
      EXPECT_EQ(multi_row_sql_bytes(insert, rows), text.size()) << rows;
      EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '?')),
                rows * insert.columns);
    }
  }
}

TEST(MultiRowInsert, PlansCutRowsWithinTheLimits) {
  const MultiRowInsert insert{"INSERT INTO t (a, b, c) VALUES ", 3, ""};
  auto rows_of = [](std::size_t n, std::size_t text_bytes) {
    return std::vector<Params>(n, Params{std::int64_t{1}, 2.5, std::string(text_bytes, 'x')});
  };
  // Each row above adds 2*3 type bytes, 1 bitmap byte, 8 + 8 number bytes and the text with a
  // one-byte length prefix (three for 251 bytes and more).
  struct Case {
    const char* name;
    std::vector<Params> rows;
    StatementLimits limits;
    std::vector<std::size_t> expect;
  } cases[] = {
      {"no rows, no statement", {}, {}, {}},
      {"all in one", rows_of(2000, 10), {}, {2000}},
      {"row limit: balanced sizes", rows_of(10, 10), {4, 1 << 20}, {4, 3, 3}},
      {"byte limit: 34-byte rows, 15 bytes of framing, 120 bytes",
       rows_of(6, 10),
       {100, 120},
       {3, 3}},
      {"byte limit: one more statement when the even cut does not fit",
       rows_of(7, 10),
       {100, 120},
       {3, 2, 2}},
      {"a row too large alone gets its own statement",
       {Params{1, 1.0, "a"}, Params{2, 2.0, std::string(500, 'b')}, Params{3, 3.0, "c"}},
       {100, 200},
       {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const auto sizes = plan_statements(insert, c.rows, c.limits);
    EXPECT_EQ(sizes, c.expect) << c.name;
    std::size_t start = 0;
    for (std::size_t size : sizes) {
      EXPECT_LE(size, c.limits.max_rows) << c.name;
      std::size_t bytes = 0;
      for (std::size_t i = start; i < start + size; ++i) bytes += execute_bytes(c.rows[i]);
      if (size > 1) {
        EXPECT_LE(bytes, c.limits.max_bytes) << c.name;
      }
      start += size;
    }
    EXPECT_EQ(start, c.rows.size()) << c.name;
  }

  // The parameter count bounds the rows; a small packet bounds the bytes.
  EXPECT_EQ(statement_limits(31, 64 << 20).max_rows, 65535u / 31);
  EXPECT_EQ(statement_limits(31, 64 << 20).max_bytes, kMaxStatementBytes);
  EXPECT_EQ(statement_limits(13, 64 << 20).max_rows, kMaxStatementRows);
  EXPECT_EQ(statement_limits(13, 65536).max_bytes, 65536u - 1024);
  // Parameter arrays: only the row and byte limits.
  EXPECT_EQ(array_limits(64 << 20).max_rows, kMaxStatementRows);
  EXPECT_EQ(plan_arrays(rows_of(kMaxStatementRows + 1, 10), array_limits(64 << 20)),
            (std::vector<std::size_t>{kMaxStatementRows / 2 + 1, kMaxStatementRows / 2}));
}

// ---- on the server ---------------------------------------------------------------------------

TEST(MariaDbRows, BothBatchingsStoreEveryRowInOrder) {
  QUELLOR_REQUIRE_MYSQL();
  ScratchDb scratch("mysql");
  auto conn = MariaDbConnection::open(scratch.config());
  ASSERT_TRUE(conn->supports_arrays());  // so that kAuto below really sends arrays
  conn->execute(
      "CREATE TABLE r (id BIGINT AUTO_INCREMENT PRIMARY KEY, n BIGINT, x DOUBLE, t TEXT)");
  const MultiRowInsert insert{"INSERT INTO r (n, x, t) VALUES ", 3, ""};
  // NULLs in every column, empty and long texts, and (last case) a column mixing integers and
  // doubles, which parameter arrays cannot carry.
  auto row = [](std::int64_t i) {
    return Params{i % 3 == 0 ? Value() : Value(i), i % 4 == 0 ? Value() : Value(i * 0.5),
                  i % 5 == 0   ? Value()
                  : i % 5 == 1 ? Value("")
                               : Value(std::string(static_cast<std::size_t>(i % 300),
                                                   static_cast<char>('a' + i % 26)))};
  };
  struct Case {
    RowBatching batching;
    std::size_t rows;
    bool mixed;
  } cases[] = {{RowBatching::kAuto, 1, false},
               {RowBatching::kAuto, 700, false},
               {RowBatching::kMultiRow, 1, false},
               {RowBatching::kMultiRow, 700, false},
               {RowBatching::kAuto, 40, true}};
  std::vector<Params> expected;
  for (const Case& c : cases) {
    std::vector<Params> rows;
    for (std::size_t i = 0; i < c.rows; ++i) {
      rows.push_back(row(static_cast<std::int64_t>(expected.size() + i)));
      if (c.mixed && i % 2 == 1) rows.back()[1] = Value(static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(insert_rows(*conn, insert, rows, c.batching), static_cast<std::int64_t>(c.rows));
    expected.insert(expected.end(), rows.begin(), rows.end());
  }
  EXPECT_LE(conn->cached_row_statement_count(), kMaxCachedRowStatements);
  const auto stored = conn->execute("SELECT n, x, t FROM r ORDER BY id").rows;
  ASSERT_EQ(stored.size(), expected.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const Value& want = expected[i][c];
      if (want.is_int() && c == 1) {
        EXPECT_EQ(stored[i][c], Value(static_cast<double>(want.int_value()))) << i;
      } else {
        EXPECT_EQ(stored[i][c], want) << "row " << i << " column " << c;
      }
    }
  }
  EXPECT_THROW(conn->execute_rows(multi_row_sql(insert, 2), std::vector<Params>(3, row(1))),
               DbError);
}

// Sets the server's max_allowed_packet for connections opened while it lives.
class GlobalPacketLimit {
 public:
  GlobalPacketLimit(const DbConfig& config, std::int64_t bytes)
      : admin_(MariaDbConnection::open(config)) {
    before_ = admin_->execute("SELECT @@GLOBAL.max_allowed_packet AS m")
                  .rows.at(0)
                  .at("m")
                  .as_int()
                  .value();
    admin_->execute("SET GLOBAL max_allowed_packet = " + std::to_string(bytes));
  }
  ~GlobalPacketLimit() {
    admin_->execute("SET GLOBAL max_allowed_packet = " + std::to_string(before_));
  }

 private:
  std::unique_ptr<MariaDbConnection> admin_;
  std::int64_t before_ = 0;
};

// The batches of the comparison, with times fixed relative to the start of the test so that
// both paths store the same texts.
class Batches {
 public:
  Batches() : base_(std::floor(now_epoch()) - 7200.0) {}

  // Detections `first`..`first + count - 1` of rx-1 in round `round`: powers alternate by
  // 3 dB on three signals of four and move by less than 0.05 dB on the fourth; positions,
  // references, similarity and statuses come and go; every 50th signal is detected twice;
  // in round 2 every 11th detection is older than the stored one.
  Json rx1(int first, int count, int round, std::int64_t pass) const {
    Json s = Json::array();
    for (int i = first; i < first + count; ++i) {
      const double freq = 100.0 + i * 0.025;
      const double power = -60.0 - (i % 7) + (i % 4 == 0 ? 0.01 * round : (round % 2) * 3.0);
      const double seen = base_ + round * 60.0 + i % 10 - (round == 2 && i % 11 == 0 ? 600 : 0);
      Json r = {{"freq_mhz", freq},
                {"power_db", power},
                {"hits", 1 + i % 3},
                {"noise_floor_db", -95.0 + i % 4},
                {"bandwidth_khz", 12.5 + i % 5},
                {"last_pass", pass},
                {"first_seen", epoch_to_iso(seen - 5)},
                {"last_seen", epoch_to_iso(seen)},
                {"status", i % 97 == round ? "FADED" : "ACTIVE"}};
      if ((i + round) % 3 == 0) {
        r["lat"] = 52.0 + i * 1e-4;
        r["lon"] = 5.0 + round * 1e-3;
      }
      if ((i + round) % 5 == 0) r["match_ref"] = "REF-" + std::to_string(i);
      if (i % 6 == 0 && round == 0) r["match_sim"] = 0.5;
      if (i % 8 == 0) r["match_tag"] = round % 2 ? "PRIMARY" : "AIS_MARITIME";
      s.push_back(r);
      if (i % 50 == 0) {
        r["power_db"] = power - 2.0;
        r["hits"] = 2;
        s.push_back(r);
      }
    }
    return {{"node_id", "rx-1"}, {"signals", s}};
  }
  // `count` detections of rx-2 with an explicit sweep number.
  Json rx2(int count, std::int64_t sweep) const {
    Json s = Json::array();
    for (int i = 0; i < count; ++i) {
      s.push_back({{"freq_mhz", 800.0 + i * 0.01},
                   {"power_db", -70.0 + (i % 3) + sweep},
                   {"last_seen", epoch_to_iso(base_ + sweep)}});
    }
    return {{"node_id", "rx-2"}, {"sweep_id", sweep}, {"signals", s}};
  }

  // Over one write chunk of new signals, then updates of them with some new ones among them,
  // late detections, a second node, empty sweeps that age it, completed sweeps that log
  // DISAPPEARED for thousands of signals, and their return.
  std::vector<Json> all() const {
    std::vector<Json> out = {rx1(0, 5200, 0, 1), rx1(0, 5260, 1, 2), rx1(2000, 1000, 2, 3),
                             rx2(2500, 1)};
    for (int i = 0; i < 4; ++i) out.push_back({{"node_id", "rx-2"}, {"signals", Json::array()}});
    for (std::int64_t pass = 4; pass <= 6; ++pass) out.push_back(rx1(0, 10, 3, pass));
    out.push_back(rx1(0, 5260, 4, 7));
    out.push_back(rx2(2500, 9));
    return out;
  }

 private:
  double base_;
};

// Every row of `table` in id order, without the columns that may differ between two runs.
std::vector<std::string> table_rows(SignalDatabase& db, const std::string& table,
                                    const std::set<std::string>& ignored) {
  std::vector<std::string> out;
  db.with_conn([&](Connection& c) {
    for (const Row& r :
         c.execute("SELECT * FROM " + table + " ORDER BY " + (table == "nodes" ? "node_id" : "id"))
             .rows) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (!ignored.contains(r.column_name(i)))
          line += r.column_name(i) + "=" + r[i].debug_string() + " ";
      }
      out.push_back(std::move(line));
    }
  });
  return out;
}

struct Compared {
  const char* table;
  std::set<std::string> ignored;  // ids, and what depends on the moment of the call
};
const Compared kCompared[] = {
    {"signals", {"id"}},
    {"signal_change_events", {"id"}},
    {"signal_presence_events", {"id", "event_at", "event_epoch"}},
    {"nodes", {"last_seen", "last_sweep_epoch", "last_heartbeat_epoch"}},
};

TEST(MysqlBatchedIngest, SameRowsAsRowByRow) {
  QUELLOR_REQUIRE_MYSQL();
  const Batches batches;
  auto run = [&](ingest::MysqlWrites writes, std::int64_t packet_limit) {
    ScratchDb scratch("mysql");
    // Below the server's limit every write of a batch takes many groups (about 140 upserts).
    std::optional<GlobalPacketLimit> limit;
    if (packet_limit > 0) limit.emplace(scratch.config(), packet_limit);
    auto db = open_db(scratch.config());
    ingest::IngestHooks hooks;
    hooks.mysql_writes = writes;
    for (const Json& payload : batches.all()) ingest::ingest_text(*db, dump_json(payload), hooks);
    std::vector<std::vector<std::string>> tables;
    for (const Compared& t : kCompared) tables.push_back(table_rows(*db, t.table, t.ignored));
    return tables;
  };
  using ingest::MysqlWrites;
  const auto by_row = run(MysqlWrites::kRowByRow, 0);

  // The batches did what they were meant to: new rows, updates, events of every kind.
  ASSERT_EQ(by_row[0].size(), 5260u + 2500u);
  EXPECT_GT(by_row[1].size(), 5260u + 2500u + 3000u);
  std::size_t disappeared = 0, returned = 0;
  for (const std::string& e : by_row[2]) {
    disappeared += e.find("'DISAPPEARED'") != std::string::npos;
    returned += e.find("'RETURNED'") != std::string::npos;
  }
  EXPECT_GT(disappeared, 4500u);
  EXPECT_GT(returned, 4500u);

  struct Case {
    const char* name;
    MysqlWrites writes;
    std::int64_t packet_limit;  // 0: the server's
  } cases[] = {
      {"parameter arrays", MysqlWrites::kBatched, 0},
      {"multi-row statements", MysqlWrites::kMultiRow, 0},
      {"parameter arrays, 64 KiB packets", MysqlWrites::kBatched, 64 * 1024},
      {"multi-row statements, 64 KiB packets", MysqlWrites::kMultiRow, 64 * 1024},
  };
  for (const Case& c : cases) {
    const auto tables = run(c.writes, c.packet_limit);
    for (std::size_t t = 0; t < std::size(kCompared); ++t) {
      ASSERT_EQ(tables[t].size(), by_row[t].size()) << c.name << ": " << kCompared[t].table;
      for (std::size_t i = 0; i < tables[t].size(); ++i) {
        ASSERT_EQ(tables[t][i], by_row[t][i])
            << c.name << ": " << kCompared[t].table << " row " << i;
      }
    }
  }
}

TEST(MysqlBatchedIngest, PriorStateReadUsesTheUniqueIndex) {
  QUELLOR_REQUIRE_MYSQL();
  ScratchDb scratch("mysql");
  auto db = open_db(scratch.config());
  const Batches batches;
  ingest::ingest_text(*db, dump_json(batches.rx1(0, 5200, 0, 1)));
  ingest::ingest_text(*db, dump_json(batches.rx2(2500, 1)));
  Params params = {"rx-1"};
  for (int i = 0; i < 400; ++i) params.emplace_back(4000 + i * 5);
  db->with_conn([&](Connection& c) {
    c.execute("ANALYZE TABLE signals");
    const auto plan = c.execute("EXPLAIN " + ingest::sql::prior_state(400), params).rows;
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].at("key"), Value("idx_signals_node_bucket"));
    EXPECT_EQ(plan[0].at("type"), Value("range"));
  });
}

}  // namespace
}  // namespace quellor::storage
