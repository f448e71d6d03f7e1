// Saved 24-hour reports: save, list, fetch and the stored report's texts.
#include "analytics/gone_reports.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "analytics/gone_24h_output.hpp"
#include "analytics/gone_reports_files.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "storage/sqlite_connection.hpp"

namespace quellor::analytics {
namespace {

// Should several rows share a window date and offset, the highest id is the one found, and so the
// one an on-demand save updates.
constexpr std::string_view kFindReport =
    "SELECT id FROM gone_reports_24h WHERE window_date = ? AND tz_offset_min = ? "
    "ORDER BY id DESC LIMIT 1";

// report_json is left out on purpose: load_gone_report_24h appends it as the last column and
// relies on that position to tell it from the rest.
constexpr std::string_view kReportColumns =
    "id, window_date, next_date, tz_offset_min, tz_label, start_iso, end_iso, start_epoch, "
    "end_epoch, source, created_at, created_epoch, still_gone_count, returned_count, "
    "disappear_events, return_events, unique_signals, file_csv_path, file_json_path";

// Used twice by a save: once before the costly computation and again inside the write transaction,
// where the answer decides between update, insert and skip.
std::optional<std::int64_t> find_report(storage::Connection& conn, const GoneWindow& w) {
  auto res = conn.execute(kFindReport, {w.window_date, static_cast<std::int64_t>(w.tz_offset_min)});
  if (res.rows.empty()) return std::nullopt;
  return res.rows[0][0].as_int();
}

// A skip counts as success, so "ok" is true and callers tell the cases apart by "skipped".
Json skipped_result(std::int64_t id, const GoneWindow& w) {
  return Json{{"ok", true},
              {"skipped", true},
              {"report_id", id},
              {"window_date", w.window_date},
              {"next_date", w.next_date}};
}

// Cuts a text to at most `width` bytes at a UTF-8 character boundary.
std::string fit_column(std::string text, std::size_t width) {
  if (text.size() <= width) return text;
  // text[width] exists because the text is longer than width. Stepping back over continuation
  // bytes drops a split character whole: with width 512 and a two-byte character at bytes 511 and
  // 512, cut moves to 511 and its lead byte goes too.
  std::size_t cut = width;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// A value that is not an integer, a double or a text becomes JSON null.
Json value_json(const storage::Value& v) {
  if (v.is_int()) return v.int_value();
  if (v.is_double()) return v.double_value();
  if (v.is_text()) return v.text();
  return nullptr;
}

// Counts the bytes of a serialization.
std::size_t compact_size(const GoneDocument& doc) {
  // The document is serialized once just to add up the piece lengths, without keeping the text.
  // The result picks the storage path and, when streaming, fixes the size of the zeroblob.
  std::size_t size = 0;
  JsonStreamWriter w([&](std::string_view piece) { size += piece.size(); });
  write_gone_document(doc, w);
  return size;
}

// Writes the compact document into the report_json column of row `id`, which holds a zeroblob
// of exactly `size` bytes, piece by piece (SQLite incremental blob I/O, inside the caller's
// write transaction).
void stream_into_row(storage::SqliteConnection& conn, std::int64_t id, const GoneDocument& doc,
                     std::size_t size) {
  sqlite3* db = conn.handle();
  sqlite3_blob* blob = nullptr;
  // The argument 1 opens the blob for writing. Incremental I/O can overwrite bytes but not change
  // the length, so the row must already hold a zeroblob of the final size.
  if (sqlite3_blob_open(db, "main", "gone_reports_24h", "report_json", id, 1, &blob) != SQLITE_OK) {
    // The message is copied before the close, which could replace the connection's last error.
    // Closing a null handle does nothing.
    std::string msg = sqlite3_errmsg(db);
    sqlite3_blob_close(blob);
    throw std::runtime_error("cannot open the stored report for writing: " + msg);
  }
  std::size_t offset = 0;
  try {
    JsonStreamWriter w([&](std::string_view piece) {
      // The bound is tested before writing: with size 10 and offset 8, a piece of 3 bytes would
      // reach 11 and throws. SQLite takes length and offset as int, hence the casts.
      if (offset + piece.size() > size ||
          sqlite3_blob_write(blob, piece.data(), static_cast<int>(piece.size()),
                             static_cast<int>(offset)) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot write the stored report: ") +
                                 sqlite3_errmsg(db));
      }
      offset += piece.size();
    });
    write_gone_document(doc, w);
    // A shorter second serialization would leave zero bytes of the zeroblob at the end of the
    // stored text, so a mismatch fails the save.
    if (offset != size) throw std::runtime_error("stored report size changed while writing");
  } catch (...) {
    // Exceptions thrown by the piece callback come through the writer to here; the handle must be
    // released before they travel on to the transaction.
    sqlite3_blob_close(blob);
    throw;
  }
  // Closing can itself report an error, and the handle is released even then, so there is no
  // second close.
  if (sqlite3_blob_close(blob) != SQLITE_OK) {
    throw std::runtime_error(std::string("cannot finish the stored report: ") + sqlite3_errmsg(db));
  }
}

}  // namespace

void check_report_window_date(std::string_view window_date) {
  const std::string_view text = trim_view(window_date);
  if (text.empty()) return;
  // Tested on the whole trimmed text and before the date is parsed, so a separator behind a
  // well-formed date is refused as well.
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
      text.find("..") != std::string_view::npos) {
    throw ClientBadRequestError("window_date must not contain a path separator or '..'.");
  }
  if (!parse_window_date(text)) {
    throw ClientBadRequestError("window_date must be a date in the form YYYY-MM-DD.");
  }
}

Json save_gone_report_24h(GoneAnalytics& gone, std::string_view window_date,
                          std::int64_t tz_offset_min, std::string_view source_in,
                          bool include_offline, std::size_t stream_threshold) {
  // Comes before any database access, so a bad date ends the call without a lookup.
  check_report_window_date(window_date);
  storage::SignalDatabase& db = gone.db();
  // The upper-cased form is both compared and stored, so "auto_1200" is automatic and is saved as
  // "AUTO_1200".
  const std::string source = to_upper(source_in);
  const bool automatic = source == kReportSourceAuto;
  // The clock is read once for the window, and this one result feeds the lookups, the computation,
  // the file names and the row. A save that runs across noon therefore stays with the window it
  // started with.
  const GoneWindow window = resolve_noon_to_noon_window(window_date, tz_offset_min, now_epoch());
  // This early lookup only spares the computation and the files. It does not settle the matter,
  // because another save may store a row before the transaction below begins.
  if (automatic) {
    auto existing = db.with_conn([&](storage::Connection& c) { return find_report(c, window); });
    if (existing) return skipped_result(*existing, window);
  }

  GoneParams p;
  // Takes the resolved date, not the caller's text, so that the document covers the same window as
  // the row even if the caller passed an empty date.
  p.window_date = window.window_date;
  p.tz_offset_min = window.tz_offset_min;
  p.view_mode = "presence_24h";
  p.chart_sort = "most_flapping";
  p.include_offline = include_offline;
  p.sort_by = "last_seen";
  p.sort_dir = "desc";
  p.for_report = true;
  // Everything that follows reads this one immutable document: both files, the size count, the
  // stored text and the counters in the result.
  std::shared_ptr<const GoneDocument> doc = gone.get(p);

  std::string csv_path, json_path;
  // Without a reports directory both paths stay empty and only the row is written.
  if (!db.reports_dir().empty()) {
    const std::string base = gone_report_base_name(window.window_date, window.next_date);
    try {
      csv_path =
          gone_detail::write_report_file(db.reports_dir(), base + ".csv",
                                         [&](const TextSink& sink) { write_gone_csv(*doc, sink); });
      json_path = gone_detail::write_report_file(db.reports_dir(), base + ".json",
                                                 [&](const TextSink& sink) {
                                                   // The file is indented by 2 spaces, while the row
                                                   // gets the compact form, so their byte sizes differ.
                                                   JsonStreamWriter w(sink, 2);
                                                   write_gone_document(*doc, w);
                                                 });
    } catch (const std::exception& e) {
      // One failure covers the pair: if the JSON file fails after the CSV was written, the CSV
      // path is cleared although that file remains in the directory.
      csv_path.clear();
      json_path = std::string("disk_write_warning: ") + e.what();
    }
  }
  // Both texts are cut on every database, and the result returns the cut form too. The warning
  // prefix stands at the front, so it survives the cut of a long error message.
  csv_path = fit_column(std::move(csv_path), kReportPathColumnWidth);
  json_path = fit_column(std::move(json_path), kReportPathColumnWidth);

  // One clock reading gives both creation columns, so the epoch and the ISO text describe the same
  // instant.
  const double created_epoch = now_epoch();
  const std::string created_at = epoch_to_iso(created_epoch);
  const std::size_t size = compact_size(*doc);
  // The comparison is strict: at the default threshold a document of exactly 4194304 bytes is
  // still bound as text and one of 4194305 is streamed. MySQL gets the bound text at any size.
  const bool stream = !db.is_mysql() && size > stream_threshold;
  std::string text;
  if (!stream) {
    text.reserve(size);
    JsonStreamWriter w([&](std::string_view piece) { text.append(piece); });
    write_gone_document(*doc, w);
  }
  // Moves `text` out, so it yields the document for one call only. When streaming it gives the
  // byte count instead, which becomes the argument of zeroblob(?).
  auto report_value = [&]() -> storage::Value {
    if (stream) return static_cast<std::int64_t>(size);
    return storage::Value(std::move(text));
  };
  // Both forms hold exactly one placeholder, so the parameter lists below are the same whether or
  // not the report is streamed.
  const std::string_view json_marker = stream ? "zeroblob(?)" : "?";

  std::optional<std::int64_t> id = db.write_txn([&](storage::Connection& c)
                                                    -> std::optional<std::int64_t> {
    // Looked up again inside the transaction, because the earlier answer may be outdated and
    // on-demand saves had none.
    std::optional<std::int64_t> row = find_report(c, window);
    if (row && automatic) return std::nullopt;  // stored meanwhile: leave it
    // The columns after window_date, next_date and tz_offset_min, in table order.
    storage::Params tail{window.tz_label,
                         window.start_iso,
                         window.end_iso,
                         window.start_epoch,
                         window.end_epoch,
                         source,
                         created_at,
                         created_epoch,
                         doc->still_gone_count,
                         doc->returned_count,
                         doc->disappear_events,
                         doc->return_events,
                         doc->unique_signals(),
                         csv_path,
                         json_path,
                         report_value()};
    if (row) {
      // Parameters bind by position: next_date, the 16 tail values and the id make 18. The window
      // date and offset are not set, since the row was found by them.
      storage::Params params{window.next_date};
      params.insert(params.end(), std::make_move_iterator(tail.begin()),
                    std::make_move_iterator(tail.end()));
      params.emplace_back(*row);
      c.execute(
          "UPDATE gone_reports_24h SET next_date = ?, tz_label = ?, start_iso = ?, end_iso = ?, "
          "start_epoch = ?, end_epoch = ?, source = ?, created_at = ?, created_epoch = ?, "
          "still_gone_count = ?, returned_count = ?, disappear_events = ?, return_events = ?, "
          "unique_signals = ?, file_csv_path = ?, file_json_path = ?, report_json = " +
              std::string(json_marker) + " WHERE id = ?",
          params);
    } else {
      // Three leading values and the 16 of the tail fill the 19 placeholders; a new column needs
      // its place in the column list, the value list and the tail, and in the UPDATE as well.
      storage::Params params{window.window_date, window.next_date,
                             static_cast<std::int64_t>(window.tz_offset_min)};
      params.insert(params.end(), std::make_move_iterator(tail.begin()),
                    std::make_move_iterator(tail.end()));
      auto res = c.execute(
          "INSERT INTO gone_reports_24h (window_date, next_date, tz_offset_min, tz_label, "
          "start_iso, end_iso, start_epoch, end_epoch, source, created_at, created_epoch, "
          "still_gone_count, returned_count, disappear_events, return_events, unique_signals, "
          "file_csv_path, file_json_path, report_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?, " +
              std::string(json_marker) + ")",
          params);
      // Both the blob writer and the returned result need the row's id, so a missing one fails the
      // save.
      if (!res.lastrowid) throw std::runtime_error("the stored report got no id");
      row = *res.lastrowid;
    }
    // Must follow the UPDATE or INSERT, which creates the zeroblob being filled, and stay in the
    // same transaction, so that a failure part way does not commit a row of zero bytes.
    if (stream) {
      auto* sqlite = dynamic_cast<storage::SqliteConnection*>(&c);
      if (!sqlite) throw std::runtime_error("streamed reports need a SQLite connection");
      stream_into_row(*sqlite, *row, *doc, size);
    }
    return row;
  });
  // Only the automatic branch above returns no id. The row is read again after the transaction;
  // should it be gone by then, report_id is 0.
  if (!id) {
    auto existing = db.with_conn([&](storage::Connection& c) { return find_report(c, window); });
    return skipped_result(existing.value_or(0), window);
  }
  return Json{{"ok", true},
              {"skipped", false},
              {"report_id", *id},
              {"window_date", window.window_date},
              {"next_date", window.next_date},
              {"tz_label", window.tz_label},
              {"still_gone_count", doc->still_gone_count},
              {"returned_count", doc->returned_count},
              {"disappear_events", doc->disappear_events},
              {"return_events", doc->return_events},
              {"unique_signals", doc->unique_signals()},
              {"file_csv_path", csv_path},
              {"file_json_path", json_path},
              {"created_at", created_at}};
}

Json list_gone_reports_24h(storage::SignalDatabase& db, std::int64_t limit) {
  // Out-of-range limits are adjusted, not refused: 0 or -5 becomes 1, and 1000 becomes 365.
  limit = std::clamp<std::int64_t>(limit, 1, kReportListMax);
  Json reports = Json::array();
  db.with_conn([&](storage::Connection& c) {
    const std::string sql =
        "SELECT id, window_date, next_date, tz_offset_min, tz_label, start_iso, end_iso, source, "
        "created_at, created_epoch, still_gone_count, returned_count, disappear_events, "
        "return_events, unique_signals, file_csv_path, file_json_path FROM gone_reports_24h "
        "ORDER BY window_date DESC, created_epoch DESC LIMIT ?";
    for (const storage::Row& r : c.execute(sql, {limit}).rows) {
      Json summary = Json::object();
      // The column names become the JSON keys, so the SELECT list above defines the shape of a
      // summary.
      for (std::size_t i = 0; i < r.size(); ++i) summary[r.column_name(i)] = value_json(r[i]);
      reports.push_back(std::move(summary));
    }
  });
  return reports;
}

std::optional<StoredReport> load_gone_report_24h(storage::SignalDatabase& db,
                                                 std::int64_t report_id) {
  return db.with_conn([&](storage::Connection& c) -> std::optional<StoredReport> {
    const std::string sql = "SELECT " + std::string(kReportColumns) +
                            ", report_json FROM gone_reports_24h WHERE id = ?";
    auto res = c.execute(sql, {report_id});
    if (res.rows.empty()) return std::nullopt;
    storage::Row& r = res.rows[0];
    StoredReport out;
    // Stops one short of the end, because the last column is report_json, which is kept as text
    // and not among the columns.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) out.columns[r.column_name(i)] = value_json(r[i]);
    const storage::Value& text = r[r.size() - 1];
    // A value that is not text leaves report_json empty, and the JSON functions below then write
    // {} for it.
    if (text.is_text()) out.report_json = text.text();
    // A column that holds no text, such as NULL, gives an empty string instead of a type error
    // from get.
    auto text_column = [&](const char* key) {
      const Json& v = out.columns[key];
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    out.window_date = text_column("window_date");
    out.next_date = text_column("next_date");
    return out;
  });
}

std::string gone_report_record_json(const StoredReport& report) {
  std::string out;
  JsonStreamWriter w([&](std::string_view piece) { out.append(piece); });
  w.begin_object();
  for (auto it = report.columns.begin(); it != report.columns.end(); ++it) {
    w.key(it.key());
    w.value(it.value());
  }
  w.key("report");
  // The whole text is checked first because relaying writes while it parses: a fault found half
  // way would leave broken output after the "report" key. The price is a second parse.
  if (gone_detail::json_text_valid(report.report_json)) {
    gone_detail::relay_json_text(report.report_json, w);
  } else {
    w.begin_object();
    w.end_object();
  }
  w.end_object();
  // Has to come before the return, since `out` is filled through the writer.
  w.flush();
  return out;
}

std::string gone_report_download_json(const StoredReport& report) {
  std::string out;
  JsonStreamWriter w([&](std::string_view piece) { out.append(piece); }, 2);
  // Same check before relaying as in the record, but the tokens pass through an indenting writer,
  // so the compact stored text comes out laid out anew.
  if (gone_detail::json_text_valid(report.report_json)) {
    gone_detail::relay_json_text(report.report_json, w);
  } else {
    w.begin_object();
    w.end_object();
  }
  w.flush();
  return out;
}

std::string gone_report_stored_csv(const StoredReport& report) {
  return gone_detail::stored_report_csv(report.report_json);
}

}  // namespace quellor::analytics
