// Errors raised by the database engines, the test for a lost MySQL connection, and the test for
// a database that cannot serve now but may again later.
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

// The database could not be reached or could not take the work now, for a reason that may pass
// without anyone changing the server (e.g. no pooled connection became free in time).
class DbUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `error` means that a MySQL connection is lost: its message, in lower case, contains
// "2006", "2013", "lost connection", "gone away", "timed out", "timeout", "broken pipe",
// "connection reset" or "interfaceerror"; or it is a MySQL DbError whose code says the
// connection is gone (2006, 2013, 2055, or 1927 "connection was killed").
bool is_mysql_disconnect_error(const std::exception& error);

// True when `error` says that the database is unavailable for now and the same request may
// succeed later, unchanged: a DbUnavailableError; a MySQL DbError whose code says the server
// refused or dropped the connection (2002, 2003, 2006, 2013, 2055), killed it (1927), is
// shutting down (1053), has no connection slot left (1040), or gave up on a lock (1205 lock wait
// time-out, 1213 deadlock); a SQLite DbError whose primary code is SQLITE_BUSY or SQLITE_LOCKED
// (the busy time-out has passed). Judged by error code, never by message, so an error whose text
// merely mentions a time-out is not taken for an outage. Errors that need someone to act (disk
// full, I/O errors, refused credentials, bad SQL) are not unavailability.
bool is_database_unavailable(const std::exception& error);

}  // namespace quellor::storage
