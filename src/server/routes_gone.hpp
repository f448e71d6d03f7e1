// Route group of the missing-signals view and the saved 24-hour reports, and the two report
// tasks.
#pragma once

#include <memory>

#include "analytics/gone_24h.hpp"
#include "maintenance/task_manager.hpp"
#include "server/http/router.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server {

inline constexpr const char* GONE_REPORT_TASK = "GONE_REPORT_24H";
inline constexpr const char* AUTO_GONE_REPORT_TASK = "AUTO_GONE_REPORT_24H";

// Creates the view (with its cache) over `db` and registers GONE_REPORT_24H and
// AUTO_GONE_REPORT_24H on `mgr`: each saves a report with the parameters `window_date` (text,
// default ""), `tz_offset_min` (rounded integer, default 0) and `source` (default "MANUAL" /
// "AUTO_1200"), offline nodes excluded, and summarizes "Saved 24h Report #<id> (<date> 12:00->
// <next> 12:00 | Gone:<n> Ret:<n>)" or, when skipped, "24h Report <date> 12:00-><next> 12:00
// (skipped — already archived)". A bad window date fails the task as a client error. Returns
// the view, for the routes.
std::shared_ptr<analytics::GoneAnalytics> register_gone_report_tasks(
    maintenance::ServerTaskManager& mgr, std::shared_ptr<storage::SignalDatabase> db);

// The routes (API gate, not on the ingest-only listener):
//   GET  /api/signals/gone              the view's document (UI mode, cached)
//   GET  /api/export/gone_csv           its gone CSV as a download
//   GET  /api/reports/gone_24h          list (id <= 0), one record, or its CSV / JSON download
//   POST /api/reports/gone_24h/save     on-demand save; publishes an immediate `update`
void register_gone_routes(http::Router& router);

}  // namespace quellor::server
