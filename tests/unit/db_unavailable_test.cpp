// Which database errors mean "unavailable for now, retry later" and which do not.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "storage/db_error.hpp"
#include "storage/pool.hpp"

namespace quellor::storage {
namespace {

// Builds one exception per case, passes it to is_database_unavailable and compares the verdict
// with the expected flag. The cases pair a backend name with an error code, or use an exception
// type with no code at all. Together they require the verdict to follow type, backend and code,
// and not the wording of the message.
TEST(DbUnavailable, ClassifiesByTypeAndCode) {
  struct Case {
    // A pointer to the base class lets one table hold unrelated exception types. make_shared
    // creates the derived object, so its dynamic type is still there for the classifier to
    // examine.
    std::shared_ptr<std::exception> error;
    bool unavailable;
  };
  auto db = [](const char* backend, int code, const char* message) {
    return std::make_shared<DbError>(backend, code, message);
  };
  // Several rows guard against shortcuts. SQLITE_BUSY_SNAPSHOT is an extended code, 517, whose low
  // byte is SQLITE_BUSY (517 & 255 = 5), so comparing the whole number with 5 would miss it. Code
  // 1146 stays false although its text contains "timeout 2006", 2013 counts for mysql but not for
  // sqlite, and a plain runtime_error stays false even with the exact text of a lost connection.
  const std::vector<Case> cases = {
      {db("mysql", 2002, "MySQL error 2002: Can't connect to server on '127.0.0.1' (111)"), true},
      {db("mysql", 2003, "MySQL error 2003: Can't connect to MySQL server"), true},
      {db("mysql", 2006, "MySQL error 2006: Server has gone away"), true},
      {db("mysql", 2013, "MySQL error 2013: Lost connection to server during query"), true},
      {db("mysql", 2055, "MySQL error 2055: Lost connection"), true},
      {db("mysql", 1927, "MySQL error 1927: Connection was killed"), true},
      {db("mysql", 1053, "MySQL error 1053: Server shutdown in progress"), true},
      {db("mysql", 1040, "MySQL error 1040: Too many connections"), true},
      {db("mysql", 1205, "MySQL error 1205: Lock wait timeout exceeded"), true},
      {db("mysql", 1213, "MySQL error 1213: Deadlock found"), true},
      {db("sqlite", SQLITE_BUSY, "database is locked"), true},
      {db("sqlite", SQLITE_BUSY_SNAPSHOT, "database is locked"), true},
      {db("sqlite", SQLITE_LOCKED, "database table is locked"), true},
      {std::make_shared<PoolExhaustedError>("no database connection became free"), true},
      {std::make_shared<DbUnavailableError>("down"), true},
      // Faults that need someone to act, or that are not the database's at all.
      {db("mysql", 1045, "MySQL error 1045: Access denied for user"), false},
      {db("mysql", 1064, "MySQL error 1064: You have an error in your SQL syntax"), false},
      {db("mysql", 1146, "MySQL error 1146: Table 'q.x' doesn't exist; timeout 2006"), false},
      {db("sqlite", SQLITE_FULL, "database or disk is full"), false},
      {db("sqlite", SQLITE_IOERR_WRITE, "disk I/O error"), false},
      {db("sqlite", SQLITE_CORRUPT, "database disk image is malformed"), false},
      {db("sqlite", 2013, "not a MySQL code here"), false},
      {std::make_shared<std::runtime_error>("MySQL error 2006: Server has gone away"), false},
      {std::make_shared<ClientBadRequestError>("Lost connection in the payload"), false},
  };
  for (const auto& c : cases) {
    // The classifier receives a std::exception reference, as a general catch block would have;
    // what() names the failing row.
    EXPECT_EQ(is_database_unavailable(*c.error), c.unavailable) << c.error->what();
  }
}

}  // namespace
}  // namespace quellor::storage
