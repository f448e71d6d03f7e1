// Output of the missing-signals document: a streaming JSON writer (compact, or indented like a
// 2-space pretty print), the document as JSON, and its gone CSV (stored reports are turned into
// CSV from their text by gone_reports_files.hpp).
// Everything is written in pieces to a sink, so that a report over a large window is never held
// as one text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/gone_24h.hpp"
#include "common/json.hpp"

namespace quellor::analytics {

// Receives consecutive pieces of output. May throw; the writer passes the error on.
using TextSink = std::function<void(std::string_view)>;

// Writes one JSON value token by token. Compact output (indent < 0) is byte for byte what
// dump_json() prints for the same values; with indent >= 0 it is the layout of a pretty print
// with that many spaces per level (members on their own lines, ": " after keys, empty arrays
// and objects as "[]" and "{}"). Strings are ASCII-escaped with invalid UTF-8 replaced; doubles
// print shortest round-trip with ".0" on integral values, non-finite ones as null. The caller
// keeps the token order valid (key before each member value). Not thread-safe.
class JsonStreamWriter {
 public:
  explicit JsonStreamWriter(TextSink sink, int indent = -1, std::size_t flush_bytes = 64 * 1024);
  ~JsonStreamWriter() = default;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void number(double v);
  void integer(std::int64_t v);
  void boolean(bool v);
  void null();
  // Writes a complete value (any JSON document) in the current position.
  void value(const Json& v);
  // Hands everything buffered to the sink.
  void flush();

 private:
  void before_value();
  void newline(std::size_t depth);
  void maybe_flush();

  struct Level {
    bool empty = true;
  };
  TextSink sink_;
  int indent_;
  std::size_t flush_bytes_;
  std::string buf_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// The response document as JSON, keys in the order of the view's contract.
void write_gone_document(const GoneDocument& doc, JsonStreamWriter& w);
// The compact JSON text of the document (UI-mode answers; small).
std::string gone_document_json(const GoneDocument& doc);

// The gone CSV of a document: the event-log layout when its event log is not empty, else the
// missing-signals layout over currently_off (or signals when that is empty). CSV dialect of
// common/csv.hpp.
void write_gone_csv(const GoneDocument& doc, const TextSink& sink);
std::string format_gone_report_csv(const GoneDocument& doc);

// "gone_report_<window_date>_1200_to_<next_date>_1200": the base name of a report's files.
std::string gone_report_base_name(std::string_view window_date, std::string_view next_date);

}  // namespace quellor::analytics
