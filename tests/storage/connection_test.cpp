// Connection behaviour, identical on SQLite and MariaDB: values, placeholders, results,
// batches, chunked reads, transactions, the statement cache and engine errors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <numeric>
#include <vector>

#include "storage/db_error.hpp"
#include "storage/sqlite_connection.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using testing_support::BackendTest;

// Runs one set of behaviour tests against each backend through the common Connection interface,
// then checks SQLite's own settings separately. For each parameterized test the fixture opens a
// connection to a scratch database and creates an empty table t, so tests can rely on ids starting
// at 1 and on exact row counts. The SQLite-only tests at the end skip the fixture, open
// SqliteConnection directly and read the settings back from the engine.
class ConnectionTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before scratch_ is used. conn_ then stays null, which TearDown's reset accepts.
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = scratch_->raw_connection();
    // Both dialects give the same column names and a unique s. Either engine allows many NULLs in
    // a unique column, so tests may insert rows without s.
    conn_->execute(is_mysql()
                       ? "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, i BIGINT, "
                         "d DOUBLE, s VARCHAR(255), UNIQUE KEY t_s (s)) DEFAULT CHARSET=utf8mb4"
                       : "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, i INTEGER, "
                         "d REAL, s TEXT UNIQUE)");
  }
  void TearDown() override {
    // The connection goes first, so that it is no longer open when the base class cleans up.
    conn_.reset();
    BackendTest::TearDown();
  }
  // Counts through conn_ itself, so rows of its own open transaction are included.
  std::int64_t count_rows() {
    return conn_->execute("SELECT COUNT(*) AS n FROM t").rows.at(0).at("n").as_int().value();
  }

  std::unique_ptr<Connection> conn_;
};

TEST_P(ConnectionTest, ValuesComeBackWithTheirTypes) {
  // Mixes a quote, a question mark, a percent sign and multi-byte UTF-8, all of which would suffer
  // if values were pasted into the SQL or re-encoded.
  const std::string text = "it's ? 100% \xC3\xBC\xE2\x82\xAC";
  // The integer lies above 2^53, so a detour through double would lose its last digit. -85.25 is
  // exact in binary, so it can be compared for equality.
  conn_->execute("INSERT INTO t (i, d, s) VALUES (?, ?, ?)",
                 {Value(9'000'000'000'000'000'001LL), -85.25, text});
  conn_->execute("INSERT INTO t (i, d, s) VALUES (?, ?, ?)", {Value(), Value(), Value()});
  const auto rows = conn_->execute("SELECT i, d, s, id FROM t ORDER BY id").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].column_name(0), "i");
  EXPECT_EQ(rows[0].column_name(3), "id");
  EXPECT_EQ(rows[0].at("i"), Value(9'000'000'000'000'000'001LL));
  EXPECT_EQ(rows[0].at("d"), Value(-85.25));
  EXPECT_EQ(rows[0].at("s"), Value(text));
  EXPECT_TRUE(rows[1].at("i").is_null());
  EXPECT_TRUE(rows[1].at("d").is_null());
  EXPECT_TRUE(rows[1].at("s").is_null());
  // Aggregates: integral sums read as integers (MySQL sends DECIMAL), averages as doubles.
  const Row agg = conn_->execute("SELECT SUM(id) AS total, AVG(d) AS mean FROM t").rows.at(0);
  // The ids are 1 and 2, hence 3. AVG skips the NULL row, so the mean is -85.25 and not half of
  // it.
  EXPECT_EQ(agg.at("total").as_int(), 3);
  EXPECT_DOUBLE_EQ(agg.at("mean").as_double().value(), -85.25);
}

TEST_P(ConnectionTest, PlaceholdersInsideLiteralsAreText) {
  conn_->execute("INSERT INTO t (s) VALUES ('x?y'), ('a%b')");
  // Only three question marks are placeholders: p takes 7, the comparison 5 % 2 = 1 yields 1, and
  // id = 1 selects 'x?y', the one row containing a question mark. Counting those inside quotes
  // would break the match with the three parameters.
  const Row r = conn_
                    ->execute(
                        "SELECT '?' AS q, 'it''s ?' AS r, ? AS p, 5 % 2 = ? AS m, "
                        "(SELECT COUNT(*) FROM t WHERE s LIKE '%?%' AND id = ?) AS hit",
                        {7, 1, 1})
                    .rows.at(0);
  EXPECT_EQ(r.at("q"), Value("?"));
  EXPECT_EQ(r.at("r"), Value("it's ?"));
  EXPECT_EQ(r.at("p").as_int(), 7);
  EXPECT_EQ(r.at("m").as_int(), 1);
  EXPECT_EQ(r.at("hit").as_int(), 1);
}

TEST_P(ConnectionTest, ReportsLastRowIdAndRowCount) {
  const ExecResult first = conn_->execute("INSERT INTO t (i) VALUES (?)", {10});
  const ExecResult second = conn_->execute("INSERT INTO t (i) VALUES (?)", {20});
  EXPECT_EQ(first.lastrowid, 1);
  EXPECT_EQ(second.lastrowid, 2);
  EXPECT_EQ(second.rowcount, 1);
  EXPECT_TRUE(second.rows.empty());
  // Turns 10 and 20 into 11 and 21. Each row really changes, so the count is 2 whether an engine
  // reports matched or changed rows.
  EXPECT_EQ(conn_->execute("UPDATE t SET i = i + 1").rowcount, 2);
  EXPECT_EQ(conn_->execute("DELETE FROM t WHERE i = ?", {11}).rowcount, 1);
  EXPECT_FALSE(conn_->execute("SELECT id FROM t WHERE id = ?", {99}).fetchone().has_value());
  EXPECT_EQ(conn_->execute("SELECT i FROM t").fetchone()->at("i").as_int(), 21);
}

TEST_P(ConnectionTest, ExecuteManyRunsOncePerRowAndNothingForNoRows) {
  const ExecResult none = conn_->execute_many("INSERT INTO t (i, s) VALUES (?, ?)", {});
  EXPECT_EQ(none.rowcount, 0);
  EXPECT_FALSE(none.lastrowid.has_value());
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(count_rows(), 0);

  const ExecResult three =
      conn_->execute_many("INSERT INTO t (i, s) VALUES (?, ?)", {{1, "a"}, {2, Value()}, {3, "c"}});
  EXPECT_EQ(three.rowcount, 3);
  EXPECT_EQ(count_rows(), 3);
  // The count is summed over the parameter rows; i = 9 matches nothing, so three runs give 2.
  EXPECT_EQ(conn_->execute_many("UPDATE t SET d = ? WHERE i = ?", {{0.5, 1}, {0.5, 3}, {0.5, 9}})
                .rowcount,
            2);
}

TEST_P(ConnectionTest, ChunkedReadsHandOutBlocksOfAtMost2000Rows) {
  std::vector<Params> rows;
  for (int i = 1; i <= 4500; ++i) rows.push_back({i});
  // One transaction around the batch avoids a separate commit for each of the 4500 inserts.
  conn_->begin();
  conn_->execute_many("INSERT INTO t (i) VALUES (?)", rows);
  conn_->commit();

  std::vector<std::size_t> sizes;
  std::int64_t sum = 0, last = 0;
  bool ordered = true;
  conn_->for_each_chunk("SELECT i FROM t WHERE i > ? ORDER BY i", {0}, kDefaultChunkRows,
                        [&](std::vector<Row>& chunk) {
                          sizes.push_back(chunk.size());
                          for (const Row& r : chunk) {
                            const std::int64_t v = r.at("i").int_value();
                            // last carries over between chunks, so a gap, repeat or swap at a
                            // chunk boundary is caught as well as one inside a chunk.
                            ordered = ordered && v == last + 1;
                            last = v;
                            sum += v;
                          }
                        });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 2000, 500}));
  EXPECT_TRUE(ordered);
  EXPECT_EQ(sum, 4500LL * 4501 / 2);

  // Stopping early, and running the same statement again inside the callback.
  int calls = 0;
  std::int64_t nested_count = 0;
  conn_->for_each_chunk(
      "SELECT i FROM t WHERE i > ? ORDER BY i", {0}, 1000, [&](std::vector<Row>& chunk) {
        ++calls;
        EXPECT_EQ(chunk.size(), 1000u);
        // Uses the same SQL text as the read in progress, so a cached statement must not be reset
        // under the outer loop. Rows 4001 to 4500 give 500.
        nested_count = static_cast<std::int64_t>(
            conn_->execute("SELECT i FROM t WHERE i > ? ORDER BY i", {4000}).rows.size());
        return false;
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(nested_count, 500);
  // The statement is usable again after an abandoned read.
  EXPECT_EQ(conn_->execute("SELECT i FROM t WHERE i > ? ORDER BY i", {4499}).rows.size(), 1u);
}

TEST_P(ConnectionTest, TransactionsCommitAndRollBack) {
  EXPECT_FALSE(conn_->in_transaction());
  conn_->commit();  // nothing open: no effect, no error
  conn_->begin();
  EXPECT_TRUE(conn_->in_transaction());
  conn_->execute("INSERT INTO t (i) VALUES (1)");
  conn_->rollback();
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count_rows(), 0);

  conn_->begin();
  conn_->execute("INSERT INTO t (i) VALUES (2)");
  conn_->commit();
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count_rows(), 1);
  // An uncommitted write is invisible to a second connection.
  auto other = scratch_->raw_connection();
  conn_->begin();
  conn_->execute("INSERT INTO t (i) VALUES (3)");
  // Only the row with i = 2 is committed, so the second connection sees 1. It also does the count
  // after close(), when conn_ can no longer be used.
  EXPECT_EQ(other->execute("SELECT COUNT(*) AS n FROM t").rows.at(0).at("n").as_int(), 1);
  conn_->close();  // close() rolls back
  EXPECT_EQ(other->execute("SELECT COUNT(*) AS n FROM t").rows.at(0).at("n").as_int(), 1);
}

TEST_P(ConnectionTest, StatementsArePreparedOncePerConnection) {
  // Measured as a baseline, since the fixture has already run a statement on this connection.
  const std::size_t before = conn_->cached_statement_count();
  for (int i = 0; i < 50; ++i) conn_->execute("SELECT COUNT(*) AS n FROM t WHERE i > ?", {i});
  EXPECT_EQ(conn_->cached_statement_count(), before + 1);
  conn_->execute("CREATE TABLE u (x INTEGER)");
  conn_->execute("DROP TABLE u");
  EXPECT_EQ(conn_->cached_statement_count(), before + 1);  // DDL is not kept
}

TEST_P(ConnectionTest, EngineErrorsReachTheCallerAndLeaveTheConnectionUsable) {
  conn_->execute("INSERT INTO t (s) VALUES (?)", {"dup"});
  EXPECT_THROW(conn_->execute("INSERT INTO t (s) VALUES (?)", {"dup"}), DbError);
  EXPECT_THROW(conn_->execute("SELECT nope FROM t"), DbError);
  // Two values for one placeholder must be refused, not cut down to fit.
  EXPECT_THROW(conn_->execute("SELECT ? AS a", {1, 2}), DbError);
  try {
    conn_->execute("SELECT * FROM missing_table");
    ADD_FAILURE() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.backend(), GetParam());
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos) << e.what();
  }
  // Still 1 after four failures: the duplicate insert left no row, and the connection still runs
  // queries.
  EXPECT_EQ(count_rows(), 1);
}

TEST_P(ConnectionTest, StatementCacheStaysBounded) {
  // Distinct texts beyond the cap still run; the cache does not grow past 256 statements.
  for (int i = 0; i < 300; ++i) {
    // Putting i into the text makes 300 different statements, while the bound 1 makes each result
    // i + 1.
    auto rows = conn_->execute("SELECT ? + " + std::to_string(i) + " AS v", {1}).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("v").as_int(), i + 1);
  }
  EXPECT_LE(conn_->cached_statement_count(), 256u);
  EXPECT_EQ(conn_->execute("SELECT ? + 299 AS v", {1}).rows[0].get("v").as_int(), 300);
}

// A further backend needs its own table definition in SetUp, which gives the SQLite one to
// whatever is not MySQL.
INSTANTIATE_TEST_SUITE_P(Backends, ConnectionTest, ::testing::Values("sqlite", "mysql"),
                         testing_support::backend_name);

// ---- SQLite-only settings --------------------------------------------------------------

std::int64_t pragma_int(Connection& c, const char* name) {
  const Row r = c.execute(std::string("PRAGMA ") + name).rows.at(0);
  return r[0].as_int().value();
}

TEST(SqliteOpen, AppliesTheTenSettings) {
  testing_support::ScratchDb db("sqlite");
  for (double gb : {0.25, 5.0}) {
    SCOPED_TRACE(gb);
    // Heap limits are global to the engine; start from none so each case shows its own.
    sqlite3_hard_heap_limit64(0);
    sqlite3_soft_heap_limit64(0);
    SqliteOpenOptions options;
    options.sizing = maintenance::sqlite_sizing_for(gb, 12);
    auto conn = SqliteConnection::open(db.config().db_path, options);
    const auto mib = [](std::int64_t m) { return m * 1048576; };
    EXPECT_EQ(conn->execute("PRAGMA journal_mode").rows.at(0)[0], Value("wal"));
    EXPECT_EQ(pragma_int(*conn, "synchronous"), 1);  // NORMAL
    EXPECT_EQ(pragma_int(*conn, "cache_size"), gb == 5.0 ? -34816 : -8192);
    EXPECT_EQ(pragma_int(*conn, "temp_store"), 2);  // MEMORY
    EXPECT_EQ(pragma_int(*conn, "mmap_size"), mib(gb == 5.0 ? 85 : 32));
    EXPECT_EQ(pragma_int(*conn, "soft_heap_limit"), mib(gb == 5.0 ? 921 : 64));
    EXPECT_EQ(pragma_int(*conn, "hard_heap_limit"), mib(gb == 5.0 ? 1280 : 128));
    EXPECT_EQ(pragma_int(*conn, "wal_autocheckpoint"), 2000);
    EXPECT_EQ(pragma_int(*conn, "busy_timeout"), 15000);
    EXPECT_EQ(pragma_int(*conn, "foreign_keys"), 1);
    EXPECT_FALSE(conn->in_transaction());  // autocommit
  }
}

TEST(SqliteOpen, UnopenableFileIsAnError) {
  SqliteOpenOptions options;
  options.sizing = maintenance::sqlite_sizing_for(5.0, 12);
  // SQLite creates a missing file but not missing directories, so this open fails because of the
  // path and not the sizing.
  EXPECT_THROW(SqliteConnection::open("/nonexistent-dir/sub/x.db", options), DbError);
}

}  // namespace
}  // namespace quellor::storage
