/*
 * Runs a complete server inside the test process, with its files in a temporary directory of its
 * own. The constructor builds a configuration, lets the test change it, creates the application
 * and then gives each listener a thread. The destructor goes the other way: it stops the
 * listeners, joins their threads, shuts the application down and deletes the directory. A function
 * from on_backend() can be passed as the configuration change to replace the SQLite file with a
 * newly created MariaDB database.
 */
#include "test_server.hpp"

#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "server/config.hpp"
#include "storage/db_config.hpp"
#include "storage/mariadb_connection.hpp"

namespace quellor::testing {

// An empty variable counts as not set. The failure recorded under CI doesn't end the test, so the
// caller still gets false and takes its own way out.
bool mysql_available() {
  const char* url = std::getenv("QUELLOR_TEST_MYSQL_URL");
  if (url && *url) return true;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << "QUELLOR_TEST_MYSQL_URL is not set but CI=true: MySQL tests must run";
  }
  return false;
}

std::function<void(server::ServerConfig&)> on_backend(const std::string& backend) {
  // Every name other than "mysql" yields an empty function, which the TestServer constructor
  // skips.
  if (backend != "mysql") return {};
  return [](server::ServerConfig& cfg) {
    static std::atomic<int> counter{0};
    // The variable is read when the configuration is made and must be set by then, so callers ask
    // mysql_available() first.
    std::string url = std::getenv("QUELLOR_TEST_MYSQL_URL");
    storage::DbOptions options;
    options.db_url = url;
    auto admin = storage::MariaDbConnection::open(storage::parse_db_config(options));
    // The process id keeps parallel test processes apart and the counter keeps servers within one
    // process apart: process 4711 uses qi_4711_0, then qi_4711_1.
    std::string name = "qi_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // A past process with the same id may have left a database of this name.
    admin->execute("DROP DATABASE IF EXISTS " + name);
    admin->execute("CREATE DATABASE " + name + " CHARACTER SET utf8mb4");
    // Replaces what follows the last slash: with a URL ending in `/base`, the server gets the same
    // URL ending in `/qi_4711_0`.
    cfg.db_url = url.substr(0, url.rfind('/') + 1) + name;
  };
}

TestServer::TestServer(std::function<void(server::ServerConfig&)> tweak,
                       std::function<void(server::ServerApp&)> before_serve) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("quellor-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  // No arguments and a lookup that finds no variable give the plain defaults, whatever the
  // environment of the test run contains.
  auto cl = server::parse_command_line({}, [](const std::string&) { return std::nullopt; });
  server::ServerConfig cfg = cl.config;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.db_path = (dir_ / "test.db").string();
  cfg.reports_dir = (dir_ / "reports").string();
  cfg.quiet_logs = true;
  // Runs after the test defaults, so it can override them, and before the certificate step, which
  // acts on the result.
  if (tweak) tweak(cfg);
  if (cfg.https_enabled() && cfg.ssl_cert.empty() && cfg.ssl_key.empty()) {
    cfg.ssl_cert = (dir_ / "quellor_cert.pem").string();
    cfg.ssl_key = (dir_ / "quellor_key.pem").string();
    cfg.ssl_self_signed = true;
  }
  app_ = server::create_server(cfg);
  // No listener thread exists yet, so routes can be added without racing against requests.
  if (before_serve) before_serve(*app_);
  main_thread_ = std::thread([this] { app_->main_listener->serve_forever(); });
  if (app_->ingest_listener) {
    ingest_thread_ = std::thread([this] { app_->ingest_listener->serve_forever(); });
  }
}

TestServer::~TestServer() {
  // Both listeners are told to stop before the joins, because each thread stays in serve_forever()
  // until then.
  if (app_->ingest_listener) app_->ingest_listener->shutdown();
  app_->main_listener->shutdown();
  if (main_thread_.joinable()) main_thread_.join();
  if (ingest_thread_.joinable()) ingest_thread_.join();
  app_->shutdown_sequence();
  // Connection threads end once their sockets are shut down; give them a moment to let go.
  for (int i = 0; i < 200 && app_->main_listener->open_connections() > 0; ++i) {
    // Waits 2 s at most (200 times 10 ms) and then carries on even if connections are still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With an error code a failed removal is reported here and ignored; an exception leaving a
  // destructor would end the process.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestServer::url(const std::string& path) const {
  return (app_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) +
         path;
}

}  // namespace quellor::testing
