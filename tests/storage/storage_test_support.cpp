// Shared helpers of the storage tests.
#include "storage_test_support.hpp"

#include "storage/sqlite_connection.hpp"

namespace quellor::storage::testing_support {

// Opens a new connection to the scratch database on its backend. The caller owns it and should
// release it before the ScratchDb goes.
std::unique_ptr<Connection> ScratchDb::raw_connection() const {
  if (config_.is_mysql()) return MariaDbConnection::open(config_);
  SqliteOpenOptions options;
  options.sizing = maintenance::sqlite_sizing_for(5.0, 12);
  return SqliteConnection::open(config_.db_path, options);
}

}  // namespace quellor::storage::testing_support
