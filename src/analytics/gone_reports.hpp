// Saved 24-hour reports: the missing-signals view of one noon-to-noon window frozen in report
// mode (all nodes, all bands, uncapped), stored in `gone_reports_24h` and, with a reports
// directory, written as a CSV and a JSON file; listing, fetching and the stored report's
// downloads. There is at most one report per window date and clock offset: an on-demand save
// replaces it under the same id, an automatic save never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/gone_24h.hpp"
#include "common/json.hpp"

namespace quellor::analytics {

inline constexpr std::string_view kReportSourceManual = "MANUAL";
inline constexpr std::string_view kReportSourceAuto = "AUTO_1200";
inline constexpr std::int64_t kReportListDefault = 60;
inline constexpr std::int64_t kReportListMax = 365;
// Stored reports above this size are streamed into the SQLite row in pieces rather than bound
// as one text (see save_gone_report_24h).
inline constexpr std::size_t kReportStreamThreshold = 4 * 1024 * 1024;
// The widest path text the file columns hold (VARCHAR(512) on MySQL).
inline constexpr std::size_t kReportPathColumnWidth = 512;

// Refuses a window date that could not safely name a file: a text (trimmed, non-empty) with a
// path separator ('/' or '\\') or "..", or one whose first 10 characters are not a real date
// (parse_window_date). "" is accepted (the current window). Throws ClientBadRequestError.
void check_report_window_date(std::string_view window_date);

// Saves the report of the window of `window_date` and `tz_offset_min`:
//   1. checks the window date (check_report_window_date; a bad one writes nothing) and
//      resolves the window;
//   2. source "AUTO_1200" (any case) with a report of that window date and offset stored:
//      returns the skipped result {ok, skipped: true, report_id, window_date, next_date} and
//      writes nothing, neither files nor rows;
//   3. computes the report document (report mode: all nodes and bands, view "presence_24h",
//      chart sort "most_flapping", no search or hour filter, newest last detection first);
//   4. with a non-empty `reports_dir`, writes <dir>/gone_report_<date>_1200_to_<next>_1200.csv
//      and .json (see write_report_files); when that fails the CSV path is "" and the JSON path
//      "disk_write_warning: <reason>", and the save goes on;
//   5. under the write lock, in one transaction: updates the newest row of the window date and
//      offset (keeping its id), or inserts one; an automatic save that finds a row stored
//      meanwhile commits nothing and returns the skipped result;
//   6. returns {ok, skipped: false, report_id, window_date, next_date, tz_label,
//      still_gone_count, returned_count, disappear_events, return_events, unique_signals,
//      file_csv_path, file_json_path, created_at}.
// The computation and the files run outside the write lock. The stored `report_json` is the
// compact document; on SQLite one above `stream_threshold` bytes is written into the row in
// pieces through incremental blob I/O (inside the write transaction), so that it is never held
// whole in memory (its storage class is then BLOB; readers get the same bytes). The database
// version is not changed. Database errors roll back and are passed on (files already written
// stay). Thread-safe.
Json save_gone_report_24h(GoneAnalytics& gone, std::string_view window_date,
                          std::int64_t tz_offset_min, std::string_view source, bool include_offline,
                          std::size_t stream_threshold = kReportStreamThreshold);

// Report summaries, newest window date first (then newest save): limit clamped to 1..365.
Json list_gone_reports_24h(storage::SignalDatabase& db, std::int64_t limit = kReportListDefault);

// One stored report: every column but report_json (in table order, as stored), and its text.
struct StoredReport {
  Json columns = Json::object();
  std::string report_json;
  std::string window_date, next_date;
};
// The report with `report_id`, or nullopt. Database errors are passed on.
std::optional<StoredReport> load_gone_report_24h(storage::SignalDatabase& db,
                                                 std::int64_t report_id);

// The report record: the columns, then "report": the stored document ({} when its text does not
// parse), compact. Written without building the document.
std::string gone_report_record_json(const StoredReport& report);
// The stored document as JSON indented by 2 spaces ({} when its text does not parse).
std::string gone_report_download_json(const StoredReport& report);
// The gone CSV of the stored document (the header alone when its text does not parse).
std::string gone_report_stored_csv(const StoredReport& report);

}  // namespace quellor::analytics
