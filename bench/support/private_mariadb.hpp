// A private MariaDB server for a benchmark: started by scripts/mariadb-test.sh (as the test
// script starts one) in a directory of the benchmark's own, on its own port and socket, and
// stopped when the object goes.
#pragma once

#include <string>

#include "storage/db_config.hpp"

namespace quellor::bench {

class PrivateMariaDb {
 public:
  // Starts a fresh server with its data under `state_dir`, on the first free port from 33161
  // (clear of the test suites' 33061 and up). Throws std::runtime_error, with the end of the
  // start log, when it does not come up.
  explicit PrivateMariaDb(std::string state_dir);
  // Stops the server.
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  int port() const { return config_.port; }
  // Creates database `name` (utf8mb4), with the server's schema when `with_schema` (its
  // console lines suppressed), and returns its configuration.
  storage::DbConfig create_database(const std::string& name, bool with_schema = false) const;
  // The server's URL for database `name`, through `port` (0: the server's own port), as the
  // server's --db-url takes it.
  std::string url(const std::string& name, int port = 0) const;

 private:
  std::string state_dir_;
  storage::DbConfig config_;  // the administrator's account and the server's address
};

// The source tree's scripts directory.
std::string scripts_dir();

}  // namespace quellor::bench
