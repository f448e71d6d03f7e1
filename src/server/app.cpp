#include "server/app.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/text.hpp"
#include "server/constants.hpp"
#include "server/routes_core.hpp"
#include "server/routes_stream.hpp"
#include "server/routes_tasks.hpp"

namespace quellor::server {

Json update_payload(const std::string& type, const Json& result) {
  Json payload = Json{{"type", type}};
  if (result.is_object()) {
    for (auto it = result.begin(); it != result.end(); ++it) payload[it.key()] = it.value();
  }
  return payload;
}

std::unique_ptr<ServerApp> create_server(const ServerConfig& config) {
  auto app = std::make_unique<ServerApp>();
  app->config = config;

  // The governor comes first: SQLite connections are sized from it.
  app->mem_gov = std::make_shared<maintenance::MemoryGovernor>(config.max_ram_gb,
                                                               MAX_POOL_CONNECTIONS);

  app->broker = SSEBroker::create(0.25);

  std::weak_ptr<SSEBroker> weak_broker = app->broker;
  auto publish = [weak_broker](const maintenance::TaskEvent& e) {
    if (auto broker = weak_broker.lock()) broker->publish("update", update_payload(e.kind, e.payload), e.immediate);
  };
  app->task_mgr = std::make_shared<maintenance::ServerTaskManager>(
      app->mem_gov, nullptr, publish, config.auto_snapshot_sec, config.auto_optimize_sec);
  maintenance::register_ram_tasks(*app->task_mgr, app->mem_gov, nullptr);

  app->err_tracker = std::make_shared<ErrorTracker>(ERROR_RING_CAPACITY);

  auto ctx = std::make_shared<HandlerContext>();
  auto router = std::make_shared<http::Router>();
  ctx->router = router;
  ctx->err_tracker = app->err_tracker;
  ctx->traffic = std::make_shared<http::HttpTraffic>();
  ctx->mem_gov = app->mem_gov;
  ctx->sys_mon = std::make_shared<maintenance::SystemTelemetryMonitor>(ctx->traffic);
  ctx->task_mgr = app->task_mgr;
  ctx->broker = app->broker;
  register_core_routes(*router, app->err_tracker);
  register_task_routes(*router, ctx);
  register_stream_routes(*router, ctx);
  ctx->https_enabled = config.https_enabled();
  ctx->quiet_logs = config.quiet_logs;
  app->ctx = ctx;

  app->main_listener = std::make_unique<http::TLSThreadingHTTPServer>(config.host, config.port, ctx);

  if (config.http_ingest_port > 0) {
    auto ingest_ctx = std::make_shared<HandlerContext>(*ctx);
    ingest_ctx->ingest_only_listener = true;
    app->ingest_ctx = ingest_ctx;
    app->ingest_listener = std::make_unique<http::TLSThreadingHTTPServer>(
        config.host, config.http_ingest_port, ingest_ctx);
  }
  return app;
}

void ServerApp::shutdown_sequence() {
  if (shut_down_) return;
  shut_down_ = true;
  if (task_mgr) task_mgr->stop_scheduler();
  if (broker) broker->shutdown();
  if (ingest_listener) {
    try {
      ingest_listener->shutdown();
      ingest_listener->server_close();
    } catch (...) {
    }
  }
  if (main_listener) main_listener->server_close();
}

std::string banner_running_line(const ServerConfig& config) {
  return fmt::format("{} running on {}://127.0.0.1:{}", PRODUCT_TITLE,
                     config.https_enabled() ? "https" : "http", config.port);
}

std::string banner_database_line(const ServerConfig& config) {
  std::string target = std::filesystem::absolute(config.db_path).lexically_normal().string();
  return fmt::format("Database: {} -> {} (Pool max={} | RAM cap={} GB | Auth={})", "SQLITE",
                     target, MAX_POOL_CONNECTIONS, py_float_repr(config.max_ram_gb),
                     config.login_enabled() ? "PASSWORD PROTECTED"
                                            : "OPEN (use --login-password to enable)");
}

}  // namespace quellor::server
