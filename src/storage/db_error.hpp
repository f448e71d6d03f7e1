// Errors raised by the database engines, and the test for a lost MySQL connection.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quellor::storage {

// An error reported by a database engine. what() is the engine's own message for SQLite
// ("database is locked") and "MySQL error <code>: <message>" for MySQL, so the error number is
// part of the text.
class DbError : public std::runtime_error {
 public:
  DbError(std::string_view backend, int code, const std::string& message)
      : std::runtime_error(message), backend_(backend), code_(code) {}

  const std::string& backend() const { return backend_; }
  // SQLite extended result code or MySQL error number (0 when unknown).
  int code() const { return code_; }

 private:
  std::string backend_;
  int code_;
};

// True when `error` means that a MySQL connection is lost: its message, in lower case, contains
// "2006", "2013", "lost connection", "gone away", "timed out", "timeout", "broken pipe",
// "connection reset" or "interfaceerror"; or it is a MySQL DbError whose code says the
// connection is gone (2006, 2013, 2055, or 1927 "connection was killed").
bool is_mysql_disconnect_error(const std::exception& error);

}  // namespace quellor::storage
