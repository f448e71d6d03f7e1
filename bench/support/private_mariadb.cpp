/*
 * Starts and stops a MariaDB server through a shell script and creates databases on it. The
 * constructor reads the server's URL from the script's output and parses it into config_, the base
 * from which later connections and URLs are derived. Creating a database uses one connection for
 * the CREATE statement and, if a schema is wanted, a second one to the new database.
 */
#include "support/private_mariadb.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "storage/mariadb_connection.hpp"
#include "storage/schema.hpp"

namespace quellor::bench {

namespace {

constexpr int kFirstPort = 33161;

std::string script() { return scripts_dir() + "/mariadb-test.sh"; }

// Runs `command` through the shell and returns its standard output; throws when it fails.
std::string run(const std::string& command, const std::string& log) {
  // The pipe carries standard output only; the error text comes from `log`, into which the command
  // itself has to redirect its standard error.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  if (pclose(pipe) != 0) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    throw std::runtime_error(command + " failed:\n" + ss.str());
  }
  return out;
}

}  // namespace

std::string scripts_dir() { return QUELLOR_SCRIPTS_DIR; }

PrivateMariaDb::PrivateMariaDb(std::string state_dir) : state_dir_(std::move(state_dir)) {
  // The log lies beside the state directory, not in it, so it can be written before that directory
  // exists.
  const std::string log = state_dir_ + "-start.log";
  const std::string out = run(fmt::format("QUELLOR_TEST_MYSQL_PORT={} bash '{}' start '{}' 2>'{}'",
                                          kFirstPort, script(), state_dir_, log),
                              log);
  std::string url = out;  // the script's last line
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  if (const auto nl = url.rfind('\n'); nl != std::string::npos) url.erase(0, nl + 1);
  storage::DbOptions options;
  options.db_url = url;
  config_ = storage::parse_db_config(options);
  if (!config_.is_mysql()) throw std::runtime_error("mariadb-test.sh printed no URL: " + out);
}

PrivateMariaDb::~PrivateMariaDb() {
  const std::string stop = fmt::format("bash '{}' stop '{}' >/dev/null 2>&1", script(), state_dir_);
  if (std::system(stop.c_str()) != 0) {
    // Nothing more to do: the script already tried TERM, then KILL.
  }
}

storage::DbConfig PrivateMariaDb::create_database(const std::string& name, bool with_schema) const {
  auto admin = storage::MariaDbConnection::open(config_);
  // The name goes into the statement as it stands, so it must be a plain identifier.
  admin->execute("CREATE DATABASE " + name + " CHARACTER SET utf8mb4");
  storage::DbConfig config = config_;
  config.database = name;
  config.display = fmt::format("mysql://{}:{}/{}", config.host, config.port, name);
  if (with_schema) {
    auto conn = storage::MariaDbConnection::open(config);
    // The schema's migrations report on the console; not in the middle of the report.
    std::fflush(stdout);
    // The redirection works on the descriptor, so it holds for the whole process: other threads'
    // standard output is dropped too until the saved descriptor is put back.
    const int saved = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    try {
      storage::init_schema_mysql(*conn);
    } catch (...) {
      // Buffered schema output has to be flushed while the descriptor still points to /dev/null,
      // or it would show up in the report after the restore.
      std::fflush(stdout);
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
      throw;
    }
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  return config;
}

std::string PrivateMariaDb::url(const std::string& name, int port) const {
  return fmt::format("mysql://{}:{}@{}:{}/{}", config_.user, config_.password, config_.host,
                     port > 0 ? port : config_.port, name);
}

}  // namespace quellor::bench
