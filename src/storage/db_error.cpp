// Classification of database errors.
#include "storage/db_error.hpp"

#include <sqlite3.h>

#include <array>

#include "common/text.hpp"

namespace quellor::storage {

bool is_mysql_disconnect_error(const std::exception& error) {
  static constexpr std::array<std::string_view, 9> kMarkers = {
      "2006",    "2013",        "lost connection",  "gone away",     "timed out",
      "timeout", "broken pipe", "connection reset", "interfaceerror"};
  const std::string msg = to_lower(error.what());
  for (std::string_view m : kMarkers) {
    if (msg.find(m) != std::string::npos) return true;
  }
  if (const auto* db = dynamic_cast<const DbError*>(&error); db && db->backend() == "mysql") {
    switch (db->code()) {
      case 2006:  // server has gone away
      case 2013:  // lost connection during query
      case 2055:  // lost connection (with system error)
      case 1927:  // connection was killed
        return true;
      default:
        break;
    }
  }
  return false;
}

bool is_database_unavailable(const std::exception& error) {
  if (dynamic_cast<const DbUnavailableError*>(&error)) return true;
  const auto* db = dynamic_cast<const DbError*>(&error);
  if (!db) return false;
  if (db->backend() == "sqlite") {
    const int primary = db->code() & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  }
  if (db->backend() != "mysql") return false;
  switch (db->code()) {
    case 2002:  // cannot connect (socket or TCP refused)
    case 2003:  // cannot connect to the server on the host
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:  // lost connection (with system error)
    case 1927:  // connection was killed
    case 1053:  // server shutdown in progress
    case 1040:  // too many connections
    case 1205:  // lock wait time-out exceeded
    case 1213:  // deadlock found when trying to get lock
      return true;
    default:
      return false;
  }
}

}  // namespace quellor::storage
