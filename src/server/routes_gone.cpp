// Missing signals over 24 hours and the saved reports.
//
//   GET  /api/signals/gone              view document (UI mode: caps, 4 s cache)
//   GET  /api/export/gone_csv           the same document as a CSV download
//   GET  /api/reports/gone_24h          report list, record, or CSV / JSON download
//   POST /api/reports/gone_24h/save     save a window on demand
#include "server/routes_gone.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "analytics/gone_24h_output.hpp"
#include "analytics/gone_reports.hpp"
#include "common/errors.hpp"
#include "common/lenient.hpp"
#include "common/text.hpp"
#include "server/handler.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kCsvType = "text/csv; charset=utf-8";

// Shared by the view and the CSV export, so the same query selects the same document in both.
// Absent parameters get the defaults given here; for hour_idx that is -1, which keeps an absent
// hour apart from hour 0.
analytics::GoneParams params_from(const Request& req) {
  analytics::GoneParams p;
  p.window_date = req.param("window_date").value_or("");
  p.tz_offset_min = req.int_param("tz_offset_min", 0);
  p.node_filter = req.param("node_id").value_or("ALL");
  p.band = req.param("band").value_or("ALL");
  p.view_mode = req.param("view_mode").value_or("gone_only");
  p.chart_sort = req.param("chart_sort").value_or("most_recent");
  p.search = req.param("search").value_or("");
  p.sort_by = req.param("sort_by").value_or("gone_for_sec");
  p.sort_dir = req.param("sort_dir").value_or("desc");
  p.include_offline = req.flag_param("include_offline");
  p.hour_idx = req.int_param("hour_idx", -1);
  p.all_time = req.flag_param("all_time");
  return p;
}

std::string attachment(const std::string& file_name) {
  return "attachment; filename=\"" + file_name + "\"";
}

void gone_view(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  auto doc = ctx.gone->get(params_from(req));
  w.send_bytes(analytics::gone_document_json(*doc), kJsonType);
}

// Names the file after the dates in the document rather than the query, so the name is complete
// even when the caller sent no window_date. Dates 2024-05-01 and 2024-05-02 give
// quellor_gone_2024-05-01_1200_to_2024-05-02_1200.csv.
void gone_csv(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  auto doc = ctx.gone->get(params_from(req));
  const std::string name =
      "quellor_gone_" + doc->window.window_date + "_1200_to_" + doc->window.next_date + "_1200.csv";
  w.send_bytes(analytics::format_gone_report_csv(*doc), kCsvType, attachment(name));
}

void reports(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  const std::int64_t id = req.int_param("id", 0);
  // An absent, zero or negative id asks for the list; limit is read only in this case.
  if (id <= 0) {
    const std::int64_t limit = req.int_param("limit", analytics::kReportListDefault);
    w.send_json(Json{{"reports", analytics::list_gone_reports_24h(*ctx.db, limit)}});
    return;
  }
  auto report = analytics::load_gone_report_24h(*ctx.db, id);
  if (!report) {
    w.send_json(Json{{"error", "Report not found"}}, 404);
    return;
  }
  const std::string base = analytics::gone_report_base_name(report->window_date, report->next_date);
  // The CSV test comes first and ignores case, so format=CSV&download=1 gives CSV. Without it,
  // download gives the JSON file, and a plain id gives the record for display with no attachment
  // header.
  if (to_lower(req.param("format").value_or("")) == "csv") {
    w.send_bytes(analytics::gone_report_stored_csv(*report), kCsvType, attachment(base + ".csv"));
  } else if (req.flag_param("download")) {
    w.send_bytes(analytics::gone_report_download_json(*report), kJsonType,
                 attachment(base + ".json"));
  } else {
    w.send_bytes(analytics::gone_report_record_json(*report), kJsonType);
  }
}

// The text a window_date member or parameter stands for: texts as they are, null or absent as
// "", other values as their JSON text.
std::string window_date_text(const Json& v) {
  // For example null gives an empty text, "2024-05-01" stays as it is and the number 20240501
  // becomes the text 20240501.
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : dump_json(v);
}

// Saves a report for the window named in the JSON body, then tells the connected listeners and the
// caller.
void save(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  Json body = req.read_json_body();
  if (!body.is_object()) {
    // A non-object body is refused only when it counts as true; one that does not, such as null,
    // is treated as an empty object, so every member takes its default.
    if (counts_as_true(body)) throw ClientBadRequestError("JSON request body must be an object.");
    body = Json::object();
  }
  // The lambda below returns a reference, so the value for an absent member has to be a named
  // object that lives as long as the references do.
  const Json none;
  auto member = [&](const char* key) -> const Json& {
    auto it = body.find(key);
    return it == body.end() ? none : *it;
  };
  // The offset is dereferenced at once, which relies on safe_int giving a value whenever it is
  // passed a default.
  Json result = analytics::save_gone_report_24h(
      *ctx.gone, window_date_text(member("window_date")), *safe_int(member("tz_offset_min"), 0),
      analytics::kReportSourceManual, counts_as_true(member("include_offline")));
  // Published after the save has returned, so a save that throws announces nothing. The result is
  // not examined for a skipped save here, unlike in the task below.
  ctx.broker->publish("update",
                      Json{{"type", "gone_report_24h"}, {"report_id", result["report_id"]}}, true);
  w.send_json(result);
}

}  // namespace

// Creates the analytics object and registers two tasks that save reports through it. The tasks
// share ownership with the caller, who gets the same object back, so it stays alive while either
// still holds it.
std::shared_ptr<analytics::GoneAnalytics> register_gone_report_tasks(
    maintenance::ServerTaskManager& mgr, std::shared_ptr<storage::SignalDatabase> db) {
  auto gone = std::make_shared<analytics::GoneAnalytics>(std::move(db));
  // Builds a task function for a given default source; the manual and automatic tasks differ only
  // in that value.
  auto make = [gone](std::string_view default_source) {
    // The source is copied into a string because the task runs after this call, when the text
    // behind the view need not exist.
    return [gone, source = std::string(default_source)](const Json& params) {
      auto field = [&params](const char* key) {
        // Parameters that are not an object, or lack the key, read as null, so a task started
        // without parameters uses the defaults throughout.
        return params.is_object() && params.contains(key) ? params[key] : Json(nullptr);
      };
      const Json source_param = field("source");
      const Json result = analytics::save_gone_report_24h(
          *gone, window_date_text(field("window_date")), *safe_int(field("tz_offset_min"), 0),
          source_param.is_null() ? source : window_date_text(source_param), false);
      maintenance::TaskOutcome out;
      out.result = result;
      const std::string date = result.value("window_date", "");
      const std::string next = result.value("next_date", "");
      // A skipped save is still a normal outcome with its result attached; only the summary
      // differs. Keys absent from the result read as the defaults given here.
      if (result.value("skipped", false)) {
        out.summary =
            fmt::format("24h Report {} 12:00->{} 12:00 (skipped — already archived)", date, next);
      } else {
        out.summary = fmt::format("Saved 24h Report #{} ({} 12:00->{} 12:00 | Gone:{} Ret:{})",
                                  result.value("report_id", std::int64_t{0}), date, next,
                                  result.value("still_gone_count", std::int64_t{0}),
                                  result.value("returned_count", std::int64_t{0}));
      }
      return out;
    };
  };
  // The names must be the ones callers use to start the tasks, hence the shared constants.
  mgr.register_task(GONE_REPORT_TASK, make(analytics::kReportSourceManual));
  mgr.register_task(AUTO_GONE_REPORT_TASK, make(analytics::kReportSourceAuto));
  return gone;
}

// Connects the handlers above to their paths, all behind the same gate, including the one that
// writes.
void register_gone_routes(http::Router& router) {
  router.add("GET", "/api/signals/gone", Gate::Api, false, gone_view);
  router.add("GET", "/api/export/gone_csv", Gate::Api, false, gone_csv);
  router.add("GET", "/api/reports/gone_24h", Gate::Api, false, reports);
  router.add("POST", "/api/reports/gone_24h/save", Gate::Api, false, save);
}

}  // namespace quellor::server
