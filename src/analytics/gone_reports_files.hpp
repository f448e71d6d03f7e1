// Report files and stored report texts (internal to gone_reports*.cpp): writing a report's two
// files inside the reports directory and nowhere else, and re-laying out or reading a stored
// report's JSON text without building its document.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "analytics/gone_24h_output.hpp"

namespace quellor::analytics::gone_detail {

// Writes a producer's output to <dir>/<file_name>. `file_name` must be a plain report file name
// (gone_report_YYYY-MM-DD_1200_to_YYYY-MM-DD_1200.csv or .json); anything else is refused. The
// directory and its missing parents are created. The content goes to a new temporary file in
// the same directory (created exclusively, never through a symbolic link) which then replaces
// the target by rename, so a failed write leaves no partial report and a symbolic link in the
// target's place is replaced rather than followed. Returns the stored path (directory joined
// with the name). Throws std::runtime_error with the reason on any failure (the temporary file
// is removed).
std::string write_report_file(const std::string& dir, const std::string& file_name,
                              const std::function<void(const TextSink&)>& produce);

// Whether `text` is one complete JSON value (checked without building it).
bool json_text_valid(std::string_view text);

// Writes the JSON value `text` (valid per json_text_valid) as a value of `w`: the same output as
// parsing it and writing the document, without building it.
void relay_json_text(std::string_view text, JsonStreamWriter& w);

// The gone CSV (format_gone_report_csv rules) of a stored document text, read as a stream of
// tokens. An unparsable text gives the missing-signals header alone.
std::string stored_report_csv(std::string_view text);

}  // namespace quellor::analytics::gone_detail
