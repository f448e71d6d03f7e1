// Database configuration: which backend, where, and how it is shown to operators.
#pragma once

#include <string>

namespace quellor::storage {

// The resolved database configuration. `display` never contains the user or the password.
struct DbConfig {
  std::string backend = "sqlite";  // "sqlite" or "mysql"
  std::string db_path;             // SQLite: the file as given (relative to the working dir)
  std::string host;                // MySQL fields
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
  bool ssl = false;     // MySQL: the connection must use TLS
  std::string display;  // absolute SQLite path, or mysql://{host}:{port}/{database}

  bool is_mysql() const { return backend == "mysql"; }
};

// The database options of the command line, with their defaults.
struct DbOptions {
  std::string db_path = "quellor_server.db";
  std::string db_url = "";
  std::string mysql_host = "";
  int mysql_port = 3306;
  std::string mysql_user = "root";
  std::string mysql_password = "";
  std::string mysql_database = "quellor";
  bool mysql_ssl = false;
};

// Resolves the options into one configuration; the first rule that applies wins:
//  1. db_url (trimmed) starting, case-insensitively, with mysql://, mariadb://,
//     mysql+mariadb:// or mysql+mariadbconnector:// is parsed as
//     mysql://user:password@host:port/database?ssl=flag (user and password percent-decoded;
//     defaults 127.0.0.1, 3306, root, "", quellor; TLS when mysql_ssl or ssl is
//     1/true/yes/required).
//  2. sqlite:///rest and 3. sqlite://rest: SQLite on the percent-decoded rest (db_path when
//     the rest is empty).
//  4. Any other db_url is ignored.
//  5. A non-empty mysql_host selects MySQL from the mysql_* options (port 0 -> 3306, empty
//     user -> root, empty database -> quellor).
//  6. Otherwise SQLite on db_path.
// Throws std::runtime_error when the URL's port is not a number in 0..65535.
DbConfig parse_db_config(const DbOptions& options);

}  // namespace quellor::storage
