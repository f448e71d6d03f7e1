/*
 * Builds the server object from its configuration and takes it down again. create_server wires the
 * services in order of dependency: memory governor, database, event broker, task manager, then the
 * handler context for routes and listeners, then the optional alert parts. Callbacks between
 * services hold the broker, the governor and the dispatcher weakly, but share ownership of the
 * database. shutdown_sequence stops the parts that produce work before those they use and closes
 * the database last.
 */
#include "server/app.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <openssl/crypto.h>

#include "analytics/gone_window.hpp"
#include "common/text.hpp"
#include "server/auth/web_auth_manager.hpp"
#include "server/constants.hpp"
#include "server/routes_active.hpp"
#include "server/routes_analytics.hpp"
#include "server/routes_auth.hpp"
#include "server/routes_changing.hpp"
#include "server/routes_core.hpp"
#include "server/routes_dashboard.hpp"
#include "server/routes_gone.hpp"
#include "server/routes_history.hpp"
#include "server/routes_ingest.hpp"
#include "server/routes_maintenance.hpp"
#include "server/routes_metrics.hpp"
#include "server/routes_mark_passed.hpp"
#include "server/routes_matches.hpp"
#include "server/routes_signals.hpp"
#include "server/routes_ssl.hpp"
#include "server/routes_stream.hpp"
#include "server/routes_tasks.hpp"
#include "server/tls/https_setup.hpp"
#include "server/tls/tls_transport.hpp"

namespace quellor::server {

// Puts the result's keys beside "type": type "x" with {"rows": 3} gives {"type": "x", "rows": 3}.
// A "type" key in the result replaces the argument, and a result that is not an object is ignored,
// leaving the type alone.
Json update_payload(const std::string& type, const Json& result) {
  Json payload = Json{{"type", type}};
  if (result.is_object()) {
    for (auto it = result.begin(); it != result.end(); ++it) payload[it.key()] = it.value();
  }
  return payload;
}

namespace {

// Overwrites a secret's bytes before the string lets go of them.
void scrub_secret(std::string& secret) {
  // The wipe has to come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite. A plain memset here could be optimized away.
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

}  // namespace

std::unique_ptr<ServerApp> create_server(const ServerConfig& config,
                                         storage::MysqlConnectorFactory mysql_connector_factory) {
  // Settings that cannot be served stop start-up before the database is touched.
  check_startup_config(config);

  auto app = std::make_unique<ServerApp>();
  app->config = config;

  // The governor comes first: SQLite connections are sized from it.
  app->mem_gov =
      std::make_shared<maintenance::MemoryGovernor>(config.max_ram_gb, MAX_POOL_CONNECTIONS);

  storage::DbOptions db_options;
  db_options.db_path = config.db_path;
  db_options.db_url = config.db_url;
  db_options.mysql_host = config.mysql_host;
  db_options.mysql_port = config.mysql_port;
  db_options.mysql_user = config.mysql_user;
  db_options.mysql_password = config.mysql_password;
  db_options.mysql_database = config.mysql_database;
  db_options.mysql_ssl = config.mysql_ssl;
  storage::DbConfig db_config = storage::parse_db_config(db_options);

  // Opens the first pooled connection and creates or migrates the schema.
  app->db = std::make_shared<storage::SignalDatabase>(
      db_config, app->mem_gov->sqlite_sizing(), config.node_timeout_sec, config.reports_dir,
      config.gone_after_sweeps, config.gone_min_sec, mysql_connector_factory);

  app->broker = SSEBroker::create(0.25);

  std::weak_ptr<SSEBroker> weak_broker = app->broker;
  // The weak pointer keeps this callback from holding the broker alive; events that come after the
  // broker is gone are discarded.
  auto publish = [weak_broker](const maintenance::TaskEvent& e) {
    if (auto broker = weak_broker.lock()) {
      broker->publish("update", update_payload(e.kind, e.payload), e.immediate);
    }
  };
  std::shared_ptr<storage::SignalDatabase> db = app->db;
  maintenance::TaskDataSources data;
  // These callbacks read the database when called, not here, so they give current values. Each
  // holds a shared pointer, so the database lives at least as long as they do.
  data.db_version = [db] { return db->db_version(); };
  data.last_snapshot_version = [db] { return db->last_snapshot_version(); };
  data.last_optimize_version = [db] { return db->optimize_stats().last_version; };
  data.backend_upper = [db] { return to_upper(db->backend()); };
  data.optimize_counters = [db] {
    auto st = db->optimize_stats();
    return Json{{"runs", st.runs}, {"last_run_at", st.last_at}, {"last_elapsed_ms", st.last_ms}};
  };
  data.last_completed_report_date = [](double now) {
    return analytics::last_completed_window_date(now);
  };
  app->task_mgr = std::make_shared<maintenance::ServerTaskManager>(
      app->mem_gov, db, publish, config.auto_snapshot_sec, config.auto_optimize_sec, data);
  maintenance::register_ram_tasks(*app->task_mgr, app->mem_gov, db);
  register_mark_passed_task(*app->task_mgr, db);
  register_history_task(*app->task_mgr, db);
  auto gone = register_gone_report_tasks(*app->task_mgr, db);
  register_maintenance_tasks(*app->task_mgr, db, app->mem_gov, config.retain_days);

  app->err_tracker = std::make_shared<ErrorTracker>(ERROR_RING_CAPACITY);

  auto ctx = std::make_shared<HandlerContext>();
  auto router = std::make_shared<http::Router>();
  ctx->router = router;
  ctx->err_tracker = app->err_tracker;
  ctx->traffic = std::make_shared<HttpTraffic>();
  ctx->db = app->db;
  ctx->mem_gov = app->mem_gov;
  // The monitor gets the context's own traffic totals, which have to exist by now, because it
  // falls back on them for network rates.
  ctx->sys_mon = std::make_shared<maintenance::SystemTelemetryMonitor>(ctx->traffic);
  ctx->task_mgr = app->task_mgr;
  ctx->broker = app->broker;
  ctx->bulk_slots = std::make_shared<BulkSlots>(BulkSlots::default_capacity());
  ctx->gone = gone;
  ctx->metrics = std::make_shared<metrics::Registry>();
  // An empty password counts as none, and no guard is created for it.
  if (config.clean_password && !config.clean_password->empty()) {
    ctx->clean_guard =
        std::make_shared<auth::PasswordGuard>(*config.clean_password, "DB clean password");
  }
  std::weak_ptr<maintenance::MemoryGovernor> weak_gov = app->mem_gov;
  // The callback answers whether memory pressure is low. A governor that is gone gives false, just
  // like a state other than "NORMAL".
  ctx->compare = analytics::ComparisonAnalytics::create(app->db, [weak_gov] {
    auto gov = weak_gov.lock();
    return gov && gov->get_pressure().state == "NORMAL";
  });
  ctx->changing24h = analytics::Changing24hAnalytics::create(app->db, [weak_gov] {
    auto gov = weak_gov.lock();
    return gov && gov->get_pressure().state == "NORMAL";
  });
  {
    auth::WebAuthOptions login;
    login.login_password = config.login_password;
    login.login_user = config.login_user;
    login.session_ttl_sec = config.session_ttl_sec;
    login.allow_public_ingest = config.allow_public_ingest;
    ctx->web_auth = std::make_shared<auth::WebAuthManager>(std::move(login));
  }
  register_auth_routes(*router);
  register_core_routes(*router);
  register_dashboard_routes(*router);
  register_ssl_routes(*router);
  register_task_routes(*router);
  register_maintenance_routes(*router);
  register_stream_routes(*router);
  register_ingest_routes(*router);
  register_mark_passed_routes(*router);
  register_history_routes(*router);
  register_active_routes(*router);
  register_analytics_routes(*router);
  register_changing_routes(*router);
  register_signal_routes(*router);
  register_gone_routes(*router);
  register_match_routes(*router);
  register_metrics_routes(*router);
  // Without webhook URLs neither the dispatcher nor the node watch is created, so code that uses
  // them has to test for null, as shutdown_sequence does.
  if (!config.alert_webhooks.empty()) {
    alerts::WebhookOptions hooks;
    hooks.urls = config.alert_webhooks;
    hooks.secret = config.alert_secret;
    // Raised to 1 before the cast: -1 as std::size_t would be a huge limit, in effect an unbounded
    // queue.
    hooks.queue_size = static_cast<std::size_t>(std::max(1, config.alert_queue_size));
    app->alerts = std::make_shared<alerts::WebhookDispatcher>(std::move(hooks), ctx->metrics);
    std::weak_ptr<alerts::WebhookDispatcher> weak_alerts = app->alerts;
    // The dispatcher has to exist first, since the watch starts checking on its own thread at
    // once. The sink holds it weakly, so an alert after its end is discarded.
    app->node_watch = std::make_shared<alerts::NodeWatch>(
        app->db, alerts::NodeWatch::interval_for(app->db->node_timeout_sec()),
        [weak_alerts](const alerts::Alert& a) {
          if (auto dispatcher = weak_alerts.lock()) dispatcher->publish(a);
        });
    ctx->alerts = app->alerts;
    ctx->node_watch = app->node_watch;
  }
  ctx->https_enabled = config.https_enabled();
  ctx->quiet_logs = config.quiet_logs;
  app->ctx = ctx;

  app->main_listener =
      std::make_unique<http::TLSThreadingHTTPServer>(config.host, config.port, ctx);
  app->main_listener->set_limits(config.http_limits);

  if (config.https_enabled()) {
    tls::HttpsSetup https = tls::setup_https(config);
    ctx->ssl_cert_path = https.cert_path;
    ctx->ssl_cert_sha256 = https.cert_sha256;
    app->tls = https.context;
    app->main_listener->set_transport_factory(tls::make_tls_transport_factory(https.context));
  }

  if (config.http_ingest_port > 0) {
    // This copy is taken after the fields above are filled; later assignments to ctx do not reach
    // it. Its shared pointers still lead to the same objects.
    auto ingest_ctx = std::make_shared<HandlerContext>(*ctx);
    ingest_ctx->ingest_only_listener = true;
    app->ingest_ctx = ingest_ctx;
    // No transport factory is set on this listener, so it does not get the main listener's TLS
    // transport even when HTTPS is on.
    app->ingest_listener = std::make_unique<http::TLSThreadingHTTPServer>(
        config.host, config.http_ingest_port, ingest_ctx);
    app->ingest_listener->set_limits(config.http_limits);
  }
  // The guards hold their digests now; the clear passwords do not stay in the kept configuration
  // (whether the login is on is ctx->login_enabled() from here on).
  scrub_secret(app->config.login_password);
  // The dispatcher has its own copy of the secret in its options and goes on signing after this.
  // Only app->config is wiped, not the caller's config.
  scrub_secret(app->config.alert_secret);
  if (app->config.clean_password) scrub_secret(*app->config.clean_password);
  return app;
}

void ServerApp::shutdown_sequence() {
  if (shut_down_) return;
  shut_down_ = true;
  // Stopped first, so that the scheduler starts no new work on the parts taken down below. The
  // null tests cover parts that were not created.
  if (task_mgr) task_mgr->stop_scheduler();
  if (broker) broker->shutdown();
  if (ingest_listener) {
    // An exception from the ingest listener must not keep the steps below from running.
    try {
      ingest_listener->shutdown();
      ingest_listener->server_close();
    } catch (...) {
    }
  }
  if (main_listener) main_listener->server_close();
  // The watch goes before the dispatcher it publishes to. Its stop() joins the thread, so that
  // thread reads nothing from the database once the connections are closed.
  if (node_watch) node_watch->stop();
  if (alerts) alerts->stop();
  if (db) db->close_all_connections();
}

std::string banner_running_line(const ServerConfig& config) {
  return fmt::format("{} running on {}://127.0.0.1:{}", PRODUCT_TITLE,
                     config.https_enabled() ? "https" : "http", config.port);
}

std::string banner_database_line(const ServerConfig& config, const storage::SignalDatabase& db) {
  return fmt::format(
      "Database: {} -> {} (Pool max={} | RAM cap={} GB | Auth={})", to_upper(db.backend()),
      db.display_target(), MAX_POOL_CONNECTIONS, py_float_repr(config.max_ram_gb),
      config.login_enabled() ? "PASSWORD PROTECTED" : "OPEN (use --login-password to enable)");
}

// Needs a configuration that still has its secret: create_server empties alert_secret in
// app->config, and with that one the line would read "unsigned".
std::string banner_alerts_line(const ServerConfig& config) {
  std::string hosts;
  for (const auto& url : config.alert_webhooks) {
    hosts += (hosts.empty() ? "" : ", ") + alerts::redacted_url(url);
  }
  return fmt::format("Alert webhooks: {} ({}; queue {} per URL)", hosts,
                     config.alert_secret.empty() ? "unsigned" : "signed", config.alert_queue_size);
}

}  // namespace quellor::server
