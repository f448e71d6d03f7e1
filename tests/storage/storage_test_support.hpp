// Shared helpers of the storage tests: scratch databases on both backends.
//
// MySQL tests run against the server named by QUELLOR_TEST_MYSQL_URL (scripts/run-tests.sh
// starts a private MariaDB and sets it). Each test gets its own freshly created database,
// dropped afterwards. Without the variable the MySQL cases are skipped locally and fail under
// CI=true.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "storage/db_config.hpp"
#include "storage/mariadb_connection.hpp"
#include "storage/schema.hpp"
#include "storage/signal_database.hpp"

namespace quellor::storage {
// Readable values in test failure messages.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }
}  // namespace quellor::storage

namespace quellor::storage::testing_support {

inline std::optional<DbConfig> mysql_server_config() {
  const char* url = std::getenv("QUELLOR_TEST_MYSQL_URL");
  if (!url || !*url) return std::nullopt;
  DbOptions options;
  options.db_url = url;
  return parse_db_config(options);
}

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Skips (locally) or fails (CI=true) the current test when no MySQL server is configured.
#define QUELLOR_REQUIRE_MYSQL()                                                          \
  do {                                                                                   \
    if (!::quellor::storage::testing_support::mysql_server_config()) {                   \
      if (::quellor::storage::testing_support::running_in_ci()) {                        \
        FAIL() << "QUELLOR_TEST_MYSQL_URL is not set but CI=true: MySQL tests must run"; \
      }                                                                                  \
      GTEST_SKIP() << "QUELLOR_TEST_MYSQL_URL not set";                                  \
    }                                                                                    \
  } while (0)

inline std::string unique_suffix() {
  static std::atomic<int> counter{0};
  return fmt::format("{}_{}", static_cast<long>(::getpid()), counter.fetch_add(1));
}

// A database that exists for the life of the object: a file in a private temporary directory
// (SQLite) or a freshly created schema on the test server (MySQL).
class ScratchDb {
 public:
  explicit ScratchDb(const std::string& backend) {
    if (backend == "mysql") {
      config_ = *mysql_server_config();
      config_.database = "qt_" + unique_suffix();
      config_.display =
          fmt::format("mysql://{}:{}/{}", config_.host, config_.port, config_.database);
      admin_ = MariaDbConnection::open(*mysql_server_config());
      admin_->execute("CREATE DATABASE " + config_.database +
                      " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    } else {
      dir_ = std::filesystem::temp_directory_path() / ("quellor_storage_" + unique_suffix());
      std::filesystem::create_directories(dir_);
      DbOptions options;
      options.db_path = (dir_ / "test.db").string();
      config_ = parse_db_config(options);
    }
  }
  ~ScratchDb() {
    if (admin_) {
      try {
        admin_->execute("DROP DATABASE IF EXISTS " + config_.database);
      } catch (...) {
      }
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

  const DbConfig& config() const { return config_; }
  bool is_mysql() const { return config_.is_mysql(); }
  // A connection outside any pool (MySQL: to the scratch database).
  std::unique_ptr<Connection> raw_connection() const;

 private:
  DbConfig config_;
  std::filesystem::path dir_;
  std::unique_ptr<MariaDbConnection> admin_;
};

// Opens the storage object on `config` with the server's figures (5 GB, pool of 12).
inline std::unique_ptr<SignalDatabase> open_db(const DbConfig& config, StorageTuning tuning = {},
                                               MysqlConnectorFactory factory = {}) {
  return std::make_unique<SignalDatabase>(config, 5.0, 120.0, "", 3, 0.0, std::move(factory),
                                          tuning);
}

// Parameterized over "sqlite" and "mysql"; the MySQL instance skips or fails per
// QUELLOR_REQUIRE_MYSQL.
class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql") QUELLOR_REQUIRE_MYSQL();
    scratch_ = std::make_unique<ScratchDb>(GetParam());
  }
  void TearDown() override { scratch_.reset(); }

  const DbConfig& config() const { return scratch_->config(); }
  bool is_mysql() const { return GetParam() == "mysql"; }

  std::unique_ptr<ScratchDb> scratch_;
};

// Everything a start could change: schema text and every row of every table.
inline std::vector<std::string> dump(Connection& c, bool mysql) {
  std::vector<std::string> out;
  const char* schema_sql =
      mysql ? "SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME, ' ', COLUMN_TYPE, ' ', "
              "IFNULL(COLUMN_DEFAULT, 'none'), ' ', IS_NULLABLE) FROM information_schema.COLUMNS "
              "WHERE TABLE_SCHEMA = DATABASE() UNION ALL "
              "SELECT CONCAT(TABLE_NAME, '.', INDEX_NAME, '.', SEQ_IN_INDEX, '.', COLUMN_NAME) "
              "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()"
            : "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master";
  for (const Row& r : c.execute(schema_sql).rows) out.push_back(r[0].text());
  for (std::string_view table : SCHEMA_TABLES) {
    for (const Row& r : c.execute("SELECT * FROM " + std::string(table)).rows) {
      std::string line(table);
      for (const Value& v : r.values()) line += "|" + v.debug_string();
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace quellor::storage::testing_support
