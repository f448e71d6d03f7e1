// Row counts of a SQLite file, read after a run to show what was written.
#pragma once

#include <cstdint>
#include <string>

namespace quellor::bench {

// SELECT COUNT(*) FROM `table` on the database file `path` (opened read-only); -1 when the file
// or the table cannot be read. `table` must be a plain table name.
std::int64_t table_count(const std::string& path, const std::string& table);

}  // namespace quellor::bench
