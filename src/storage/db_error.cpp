// Classification of database errors.
#include "storage/db_error.hpp"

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

}  // namespace quellor::storage
