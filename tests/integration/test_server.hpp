// An in-process server on 127.0.0.1 with an ephemeral port and a temporary directory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/app.hpp"

namespace quellor::testing {

// Configures the server for "sqlite" (the default temporary file) or "mysql": a fresh database
// on the test MariaDB server named by QUELLOR_TEST_MYSQL_URL.
std::function<void(server::ServerConfig&)> on_backend(const std::string& backend);

// True when a MySQL test server is configured. Under CI=true its absence fails the calling test
// (MySQL tests never skip silently there); elsewhere the caller skips.
bool mysql_available();

class TestServer {
 public:
  // `tweak` adjusts the configuration before create_server; `before_serve` may add test routes
  // or a login gate to the built application before it starts serving. A tweak that turns
  // HTTPS on without naming a certificate or key gets a self-signed pair in the temporary
  // directory (not in the working directory).
  explicit TestServer(std::function<void(server::ServerConfig&)> tweak = {},
                      std::function<void(server::ServerApp&)> before_serve = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return app_->main_listener->port(); }
  int ingest_port() const { return app_->ingest_listener->port(); }
  // "http://127.0.0.1:<port><path>", or https:// when the main listener speaks TLS.
  std::string url(const std::string& path) const;
  server::ServerApp& app() { return *app_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<server::ServerApp> app_;
  std::thread main_thread_;
  std::thread ingest_thread_;
};

}  // namespace quellor::testing
