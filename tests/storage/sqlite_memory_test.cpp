// The counting allocator of the SQLite engine: installed before the first connection, counts
// what the engine holds, and enforces the hard heap limit the connection PRAGMAs set.
#include "storage/sqlite_memory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/db_error.hpp"
#include "storage/sqlite_connection.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

// A query whose sort keeps about 40 MB in memory (temp_store is MEMORY).
constexpr const char* kBigSort =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
    "SELECT COUNT(*) AS c FROM (SELECT randomblob(1000) AS b FROM n ORDER BY b)";

TEST(SqliteMemory, CountsTheEngineHeapAndEnforcesTheHardLimit) {
  testing_support::ScratchDb db("sqlite");
  SqliteOpenOptions options;
  options.sizing = maintenance::sqlite_sizing_for(5.0, 12);
  auto conn = SqliteConnection::open(db.config().db_path, options);
  ASSERT_TRUE(sqlite_memory::installed());
  // The PRAGMA's limit (1280 MiB at 5 GB) is the one enforced.
  EXPECT_EQ(sqlite_memory::hard_limit(), sqlite3_hard_heap_limit64(-1));
  EXPECT_EQ(sqlite_memory::hard_limit(), 1280LL * 1048576);

  const std::int64_t idle = sqlite_memory::used();
  EXPECT_GT(idle, 0);  // the open connection's own structures
  EXPECT_EQ(conn->execute(kBigSort).rows.at(0).get("c").as_int(), 40000);

  // A limit just above what is held now: the sort cannot get its memory.
  const std::int64_t saved = sqlite_memory::hard_limit();
  sqlite_memory::set_hard_limit(sqlite_memory::used() + 1048576);
  try {
    conn->execute(kBigSort);
    ADD_FAILURE() << "the sort got its memory past the limit";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("out of memory"), std::string::npos) << e.what();
  }
  sqlite_memory::set_hard_limit(saved);
  EXPECT_EQ(conn->execute(kBigSort).rows.at(0).get("c").as_int(), 40000);

  // Closing gives the memory back.
  conn.reset();
  EXPECT_LT(sqlite_memory::used(), idle);
}

}  // namespace
}  // namespace quellor::storage
