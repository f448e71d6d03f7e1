// Building the long-lived objects of the server in their fixed order, and stopping them.
#pragma once

#include <memory>

#include "server/config.hpp"
#include "server/handler.hpp"
#include "server/http/listener.hpp"
#include "server/tls/tls_context.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server {

struct ServerApp {
  ServerConfig config;
  std::shared_ptr<maintenance::MemoryGovernor> mem_gov;
  std::shared_ptr<storage::SignalDatabase> db;
  std::shared_ptr<maintenance::ServerTaskManager> task_mgr;
  std::shared_ptr<SSEBroker> broker;
  std::shared_ptr<ErrorTracker> err_tracker;
  std::shared_ptr<HandlerContext> ctx;
  std::shared_ptr<HandlerContext> ingest_ctx;  // null without the ingest-only listener
  std::unique_ptr<http::TLSThreadingHTTPServer> main_listener;
  std::unique_ptr<http::TLSThreadingHTTPServer> ingest_listener;
  std::shared_ptr<tls::TlsServerContext> tls;         // the main listener's; null: plain HTTP
  std::shared_ptr<alerts::WebhookDispatcher> alerts;  // null: no alert webhooks
  std::shared_ptr<alerts::NodeWatch> node_watch;      // null: no alert webhooks

  // Runs the shutdown steps in order once the serving loops have ended: task scheduler,
  // broadcaster, ingest-only listener (errors ignored), main listener, node watch and alert
  // delivery (undelivered alerts are not sent), idle pooled connections. Idempotent.
  void shutdown_sequence();

 private:
  bool shut_down_ = false;
};

// Builds every long-lived object from `config`; the listeners are bound and listening when it
// returns. Throws std::runtime_error (message for the error stream) when start-up fails (also
// for a TLS set-up failure); StartupError, before anything is opened, for the faults of
// check_startup_config. The clear passwords and the alert secret of the returned app's
// `config` are blanked.
// `mysql_connector_factory` replaces the built-in MySQL driver when set (tests).
std::unique_ptr<ServerApp> create_server(
    const ServerConfig& config, storage::MysqlConnectorFactory mysql_connector_factory = {});

// The payload of an `update` event: `type` first, then the keys of `result` in their order.
Json update_payload(const std::string& type, const Json& result);

// The two banner lines printed before serving.
std::string banner_running_line(const ServerConfig& config);
std::string banner_database_line(const ServerConfig& config, const storage::SignalDatabase& db);
// The alert line printed with them when webhooks are set: each URL's scheme and host, whether
// bodies are signed, and the queue size.
std::string banner_alerts_line(const ServerConfig& config);

}  // namespace quellor::server
