// Database configuration, SQLite sizing figures and the lost-connection classifier.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "maintenance/memory_sizing.hpp"
#include "storage/db_config.hpp"
#include "storage/db_error.hpp"
#include "storage/sqlite_connection.hpp"

namespace quellor::storage {
namespace {

// Checks how options become a database configuration, how a memory budget becomes SQLite settings,
// and which exceptions count as a lost MySQL connection. Most checks are table-driven: a row holds
// the input and the expected outcome, and a loop passes it to the function under test under a
// trace that names the row. The expected configurations come from two small builders, which also
// derive the display text. SQLite display paths are made absolute, so those expectations follow
// the working directory of the test run.
std::string abs_path(const std::string& p) {
  return std::filesystem::absolute(p).lexically_normal().string();
}

struct ConfigCase {
  const char* name;
  DbOptions options;
  DbConfig expected;
};

// Builds the display text from host, port and database only, so each MySQL row also expects user
// and password to stay out of it. It must read c.host and c.database, because the parameters have
// already been moved from. db_path keeps its DbConfig default.
DbConfig mysql(std::string host, int port, std::string user, std::string password,
               std::string database, bool ssl) {
  DbConfig c;
  c.backend = "mysql";
  c.host = std::move(host);
  c.port = port;
  c.user = std::move(user);
  c.password = std::move(password);
  c.database = std::move(database);
  c.ssl = ssl;
  c.display = "mysql://" + c.host + ":" + std::to_string(port) + "/" + c.database;
  return c;
}

// db_path keeps the path as written, while display holds the absolute, normalized form. The
// network fields stay at their defaults, so the comparison also catches a MySQL value leaking into
// a SQLite result.
DbConfig sqlite(const std::string& path) {
  DbConfig c;
  c.backend = "sqlite";
  c.db_path = path;
  c.display = abs_path(path);
  return c;
}

// The rows fix the precedence: a URL with a supported scheme wins, then mysql_host, then db_path.
// An unsupported scheme is skipped without an error. In the full URL the outer blanks are dropped
// and the password is percent-decoded after splitting, so p%40ss%2Fw becomes p@ss/w without its @
// or / being taken as a separator.
TEST(DbConfig, ResolvesEveryForm) {
  const ConfigCase cases[] = {
      {"defaults", {}, sqlite("quellor_server.db")},
      {"full mysql url",
       {.db_url = "  mysql://u:p%40ss%2Fw@db:3307/radio?ssl=yes  "},
       mysql("db", 3307, "u", "p@ss/w", "radio", true)},
      {"mariadb url defaults",
       {.db_url = "mariadb://db"},
       mysql("db", 3306, "root", "", "quellor", false)},
      {"driver-qualified scheme, upper case",
       {.db_url = "MYSQL+MariaDB://x@h/d?ssl=REQUIRED"},
       mysql("h", 3306, "x", "", "d", true)},
      {"no host, empty path",
       {.db_url = "mysql:///"},
       mysql("127.0.0.1", 3306, "root", "", "quellor", false)},
      {"ssl flag from options, ssl=0 in url",
       {.db_url = "mysql://h/d?ssl=0", .mysql_ssl = true},
       mysql("h", 3306, "root", "", "d", true)},
      {"first ssl value wins",
       {.db_url = "mysql://h/d?ssl=no&ssl=1"},
       mysql("h", 3306, "root", "", "d", false)},
      {"empty port", {.db_url = "mysql://h:/d"}, mysql("h", 3306, "root", "", "d", false)},
      {"ipv6 host", {.db_url = "mysql://[::1]:3310/d"}, mysql("::1", 3310, "root", "", "d", false)},
      {"sqlite three slashes is relative", {.db_url = "sqlite:///data/x.db"}, sqlite("data/x.db")},
      {"sqlite four slashes is absolute", {.db_url = "sqlite:////var/x.db"}, sqlite("/var/x.db")},
      {"sqlite two slashes", {.db_url = "sqlite://rel%20name.db"}, sqlite("rel name.db")},
      {"sqlite empty rest uses db path",
       {.db_path = "other.db", .db_url = "sqlite:///"},
       sqlite("other.db")},
      {"other scheme ignored, host wins",
       {.db_url = "postgres://x", .mysql_host = "db"},
       mysql("db", 3306, "root", "", "quellor", false)},
      {"sqlite url beats host", {.db_url = "sqlite:///a.db", .mysql_host = "db"}, sqlite("a.db")},
      {"unknown driver qualifier ignored",
       {.db_path = "z.db", .db_url = "mysql+odbc://h/d"},
       sqlite("z.db")},
      {"host options with empty values",
       {.mysql_host = "db",
        .mysql_port = 0,
        .mysql_user = "",
        .mysql_password = "s",
        .mysql_database = "",
        .mysql_ssl = true},
       mysql("db", 3306, "root", "s", "quellor", true)},
  };
  // EXPECT rather than ASSERT lets one run report each differing field of each row.
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DbConfig got = parse_db_config(c.options);
    EXPECT_EQ(got.backend, c.expected.backend);
    EXPECT_EQ(got.db_path, c.expected.db_path);
    EXPECT_EQ(got.host, c.expected.host);
    EXPECT_EQ(got.port, c.expected.port);
    EXPECT_EQ(got.user, c.expected.user);
    EXPECT_EQ(got.password, c.expected.password);
    EXPECT_EQ(got.database, c.expected.database);
    EXPECT_EQ(got.ssl, c.expected.ssl);
    EXPECT_EQ(got.display, c.expected.display);
  }
}

TEST(DbConfig, DisplayTargetHidesCredentials) {
  const DbConfig c = parse_db_config({.db_url = "mysql://alice:s3cret@db:3307/radio"});
  EXPECT_EQ(c.display, "mysql://db:3307/radio");
  EXPECT_EQ(c.display.find("alice"), std::string::npos);
  EXPECT_EQ(c.display.find("s3cret"), std::string::npos);
}

// Covers a port that is not a number, one above 65535 and a negative one. Only the last URL
// carries a password, which must not show up in the error text.
TEST(DbConfig, BadPortStopsStartup) {
  for (const char* url : {"mysql://h:abc/d", "mysql://h:70000/d", "mysql://u:pw@h:-1/d"}) {
    SCOPED_TRACE(url);
    try {
      parse_db_config({.db_url = url});
      // Reached only if parsing accepted the port. ADD_FAILURE records the failure without
      // throwing, so the loop goes on to the next URL.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("port"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
    }
  }
}

TEST(SqliteSizing, FiguresFollowRamCeilingAndPoolSize) {
  struct Case {
    double gb;
    int pool;
    double max_ram_mb;
    maintenance::SqliteSizing expected;
  };
  // Cache and mmap sizes shrink as the pool grows, the heap limits depend on RAM alone, and all
  // four have a floor and a ceiling. The 2 GB row agrees with 8% and 20% of 2048 MB shared by 4
  // connections (40.96 and 102.4, cut to 40 and 102), and with 18% and 25% for the heaps (368 and
  // 512). The 8 and 64 GB rows match because both hit the ceilings.
  const Case cases[] = {
      {5.0, 12, 5120.0, {34, 85, 921, 1280}},   {0.25, 12, 256.0, {8, 32, 64, 128}},
      {0.1, 12, 256.0, {8, 32, 64, 128}},  // raised to 0.25 GB
      {8.0, 12, 8192.0, {48, 128, 1152, 1536}}, {64.0, 12, 65536.0, {48, 128, 1152, 1536}},
      {5.0, 1, 5120.0, {48, 128, 921, 1280}},  // pool raised to 2
      {2.0, 4, 2048.0, {40, 102, 368, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gb << " GB, pool " << c.pool);
    EXPECT_DOUBLE_EQ(maintenance::max_ram_mb_for(c.gb), c.max_ram_mb);
    const auto s = maintenance::sqlite_sizing_for(c.gb, c.pool);
    EXPECT_EQ(s.cache_mb, c.expected.cache_mb);
    EXPECT_EQ(s.mmap_mb, c.expected.mmap_mb);
    EXPECT_EQ(s.soft_heap_mb, c.expected.soft_heap_mb);
    EXPECT_EQ(s.hard_heap_mb, c.expected.hard_heap_mb);
  }
}

TEST(SqliteSizing, PragmaTextsCarryTheFigures) {
  SqliteOpenOptions o;
  o.sizing = maintenance::sqlite_sizing_for(5.0, 12);
  // A negative cache_size counts KiB, so 34 MB becomes -34 * 1024 = -34816; the mmap and heap
  // figures are bytes, as in 85 * 1048576 = 89128960. Comparing the whole vector also pins the
  // order, which the index checks below rely on.
  EXPECT_EQ(SqliteConnection::setup_pragmas(o),
            (std::vector<std::string>{
                "PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;",
                "PRAGMA cache_size = -34816;", "PRAGMA temp_store = MEMORY;",
                "PRAGMA mmap_size = 89128960;", "PRAGMA soft_heap_limit = 965738496;",
                "PRAGMA hard_heap_limit = 1342177280;", "PRAGMA wal_autocheckpoint = 2000;",
                "PRAGMA busy_timeout = 15000;", "PRAGMA foreign_keys = ON;"}));
  o.sizing = maintenance::sqlite_sizing_for(0.25, 12);
  const auto small = SqliteConnection::setup_pragmas(o);
  EXPECT_EQ(small[2], "PRAGMA cache_size = -8192;");
  EXPECT_EQ(small[4], "PRAGMA mmap_size = 33554432;");
  EXPECT_EQ(small[5], "PRAGMA soft_heap_limit = 67108864;");
  EXPECT_EQ(small[6], "PRAGMA hard_heap_limit = 134217728;");
}

TEST(DisconnectClassifier, MatchesLostConnectionTexts) {
  // An exception_ptr lets one table hold exceptions of unrelated types.
  struct Case {
    std::exception_ptr error;
    bool lost;
  };
  // Taking the argument as auto keeps its concrete type, so a DbError is stored whole and not
  // sliced to a base class.
  const auto mk = [](auto e) { return std::make_exception_ptr(e); };
  // Plain runtime errors count by their text, even in upper case, and a lock wait timeout counts
  // as lost too. The SQLite row reuses code 1927 to show that the number alone is not enough.
  const Case cases[] = {
      {mk(DbError("mysql", 2013, "MySQL error 2013: Lost connection to server during query")),
       true},
      {mk(DbError("mysql", 2006, "MySQL error 2006: Server has gone away")), true},
      {mk(DbError("mysql", 1927, "MySQL error 1927: Connection was killed")), true},
      {mk(std::runtime_error("read TIMED OUT")), true},
      {mk(std::runtime_error("Broken pipe")), true},
      {mk(std::runtime_error("connection reset by peer")), true},
      {mk(std::runtime_error("InterfaceError(0, '')")), true},
      {mk(std::runtime_error("lock wait timeout exceeded")), true},
      {mk(DbError("mysql", 1062, "MySQL error 1062: Duplicate entry 'x' for key 'PRIMARY'")),
       false},
      {mk(DbError("sqlite", 1927, "no such table: t")), false},
      {mk(ClientBadRequestError("bad payload")), false},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(is_mysql_disconnect_error(e), c.lost) << e.what();
    }
  }
}

}  // namespace
}  // namespace quellor::storage
