/*
 * Counts the rows of one table over its own read-only connection; the result starts at -1 and
 * changes only after open, prepare and step have succeeded.
 */
#include "support/table_count.hpp"

#include <sqlite3.h>

namespace quellor::bench {

std::int64_t table_count(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM " + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  // A failed open can still hand back a handle, so the close runs on both paths.
  sqlite3_close(db);
  return n;
}

}  // namespace quellor::bench
