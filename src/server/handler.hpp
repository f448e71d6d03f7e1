// The request handler: the fixed order of checks before routes, CORS pre-flight, error mapping.
#pragma once

#include <memory>
#include <string>

#include "analytics/changing_24h.hpp"
#include "analytics/comparison.hpp"
#include "analytics/gone_24h.hpp"
#include "maintenance/memory_governor.hpp"
#include "maintenance/task_manager.hpp"
#include "maintenance/telemetry.hpp"
#include "ingest/ingest.hpp"
#include "server/alerts/node_watch.hpp"
#include "server/alerts/webhook_dispatcher.hpp"
#include "server/auth/password_guard.hpp"
#include "server/auth_gate.hpp"
#include "server/bulk_slots.hpp"
#include "server/sse_broker.hpp"
#include "storage/signal_database.hpp"
#include "server/error_tracker.hpp"
#include "server/metrics/registry.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "common/http_traffic.hpp"

namespace quellor::server {

// Shared by every request thread; read-only after start-up (each member guards itself).
struct HandlerContext {
  std::shared_ptr<http::Router> router;
  std::shared_ptr<AuthGate> web_auth;  // null: the login is off
  std::shared_ptr<auth::PasswordGuard> clean_guard;  // null: no clean password configured
  std::shared_ptr<ErrorTracker> err_tracker;
  std::shared_ptr<HttpTraffic> traffic;
  std::shared_ptr<storage::SignalDatabase> db;
  std::shared_ptr<maintenance::MemoryGovernor> mem_gov;
  std::shared_ptr<maintenance::SystemTelemetryMonitor> sys_mon;
  std::shared_ptr<maintenance::ServerTaskManager> task_mgr;
  std::shared_ptr<SSEBroker> broker;
  std::shared_ptr<analytics::ComparisonAnalytics> compare;  // cached whole-table analytics
  std::shared_ptr<analytics::Changing24hAnalytics> changing24h;  // most-changing view, cached
  std::shared_ptr<analytics::GoneAnalytics> gone;           // missing-signals view and its cache
  std::shared_ptr<BulkSlots> bulk_slots;  // CPU slots of the bulk read streams; null: no limit
  std::shared_ptr<metrics::Registry> metrics;  // the counters of GET /metrics
  std::shared_ptr<alerts::WebhookDispatcher> alerts;  // null: no alert webhooks
  std::shared_ptr<alerts::NodeWatch> node_watch;      // null: no alert webhooks
  ingest::IngestHooks ingest_hooks;      // test seams of the ingest path
  double stream_keepalive_sec = 15.0;  // idle time before a ": keepalive" comment
  bool https_enabled = false;
  std::string ssl_cert_path;
  std::string ssl_cert_sha256;
  bool ingest_only_listener = false;
  bool quiet_logs = false;

  bool login_enabled() const { return web_auth && web_auth->enabled(); }
};

// Answers one request on `w` following the order of checks; never throws except
// ClientDisconnected-free: every error is mapped here.
void handle_request(const HandlerContext& ctx, const http::Request& req, http::ResponseWriter& w);

}  // namespace quellor::server
