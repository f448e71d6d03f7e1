// Report files in the reports directory, and stored report texts read as token streams.
#include "analytics/gone_reports_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "analytics/gone_window.hpp"
#include "common/csv.hpp"

namespace quellor::analytics::gone_detail {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must be called directly after the failing system call, before anything else
// can change it.
std::string errno_text(const char* what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// gone_report_YYYY-MM-DD_1200_to_YYYY-MM-DD_1200.csv / .json with real dates.
bool is_report_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "gone_report_";
  constexpr std::string_view kMiddle = "_1200_to_";
  constexpr std::string_view kEnd = "_1200";
  // `rest` is consumed from the left, one part at a time. substr clamps to the text's end, so a
  // name that is too short just compares unequal, and a prefix is removed only after it matched.
  std::string_view rest = name;
  if (rest.substr(0, kPrefix.size()) != kPrefix) return false;
  rest.remove_prefix(kPrefix.size());
  auto take_date = [&rest]() {
    if (rest.size() < 10) return false;
    const std::string_view d = rest.substr(0, 10);
    for (std::size_t i = 0; i < d.size(); ++i) {
      // Positions 4 and 7 hold the dashes of YYYY-MM-DD and the other eight must be digits, so no
      // other character gets through within a date.
      const bool dash = i == 4 || i == 7;
      if (dash ? d[i] != '-' : (d[i] < '0' || d[i] > '9')) return false;
    }
    rest.remove_prefix(10);
    // The literal lets 9999-12-31 pass whatever the parser says of it: it is the next date of a
    // window that starts on 9999-12-30.
    return parse_window_date(d).has_value() || d == "9999-12-31";
  };
  if (!take_date() || rest.substr(0, kMiddle.size()) != kMiddle) return false;
  rest.remove_prefix(kMiddle.size());
  if (!take_date() || rest.substr(0, kEnd.size()) != kEnd) return false;
  rest.remove_prefix(kEnd.size());
  // The remainder must equal an extension exactly, so ".csv.bak" is refused.
  return rest == ".csv" || rest == ".json";
}

// Writes all of `data` to `fd`; false on error (errno set).
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept only part of the data, so the loop goes on with the rest. A call
    // interrupted by a signal is repeated, not treated as a failure.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Forwards parse events to a writer.
struct RelaySax {
  // Held by reference, so the writer must outlive the parse. The callbacks return true to keep the
  // parser going; only parse_error stops it.
  JsonStreamWriter& w;
  bool null() {
    w.null();
    return true;
  }
  bool boolean(bool v) {
    w.boolean(v);
    return true;
  }
  bool number_integer(Json::number_integer_t v) {
    w.integer(v);
    return true;
  }
  // The parser reports non-negative integers here and negative ones to number_integer: 5 arrives
  // here, -5 there.
  bool number_unsigned(Json::number_unsigned_t v) {
    w.value(Json(v));
    return true;
  }
  // The number's source text is ignored, so the writer formats the parsed value and the spelling
  // may differ from the input.
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    w.number(v);
    return true;
  }
  bool string(Json::string_t& v) {
    w.string(v);
    return true;
  }
  bool binary(Json::binary_t&) {
    w.null();
    return true;
  }
  bool start_object(std::size_t) {
    w.begin_object();
    return true;
  }
  bool key(Json::string_t& k) {
    w.key(k);
    return true;
  }
  bool end_object() {
    w.end_object();
    return true;
  }
  bool start_array(std::size_t) {
    w.begin_array();
    return true;
  }
  bool end_array() {
    w.end_array();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// The CSV rows of a stored document, collected from its token stream. Rows are kept without
// their window label until the end (the label's fields may come anywhere in the document).
class CsvSax {
 public:
  // The values index both `fields_` and the name table in key(), so all three must keep the same
  // order. kFieldCount doubles as "no field expected".
  enum Field : std::size_t {
    kEvent24h,
    kEvent,
    kFreq,
    kNode,
    kBand,
    kTag,
    kLastSeen24h,
    kAbsent,
    kGoneFor,
    kFieldCount
  };

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v)); }
  bool string(Json::string_t& v) { return scalar(Json(v)); }
  bool binary(Json::binary_t&) { return scalar(Json(nullptr)); }
  bool start_object(std::size_t) {
    ++depth_;
    // The root object is depth 1, a list's array depth 2 and its entries depth 3. Without the
    // array test, an object inside {"signals": {"a": {}}} would also be at depth 3 and be taken
    // for an entry.
    if (depth_ == 3 && list_ != kNone && list_is_array_) {
      in_entry_ = true;
      // Cleared for each entry, so a key missing here does not inherit the previous entry's value.
      fields_.fill(std::nullopt);
    }
    return true;
  }
  bool end_object() {
    // Objects nested inside an entry close at depth 4 or more and do not end it. The test must run
    // before the depth is lowered.
    if (depth_ == 3 && in_entry_) {
      in_entry_ = false;
      end_entry();
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    if (depth_ == 2) list_is_array_ = true;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(Json::string_t& k) {
    field_ = kFieldCount;
    if (depth_ == 1) {
      // Each top-level key resets the state of the one before it; start_array sets the flag again
      // if the value turns out to be an array.
      list_is_array_ = false;
      in_window_ = k == "window";
      list_ = k == "event_log"       ? kLog
              : k == "currently_off" ? kOff
              : k == "signals"       ? kSignals
                                     : kNone;
    } else if (depth_ == 2 && in_window_) {
      window_key_ = k;
    } else if (depth_ == 3 && in_entry_) {
      static constexpr std::array<std::string_view, kFieldCount> kNames = {
          "event_24h", "event",         "freq_mhz",   "node_id",     "band",
          "match_tag", "last_seen_24h", "absent_sec", "gone_for_sec"};
      for (std::size_t i = 0; i < kFieldCount; ++i) {
        // A name outside the table leaves kFieldCount in place, and scalar() then drops the value.
        if (k == kNames[i]) field_ = static_cast<Field>(i);
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::string csv() const {
    std::string label = start_local_;
    label.append(" -> ").append(end_local_).append(" (");
    label.append(tz_label_.empty() ? "UTC" : tz_label_).append(")");
    std::string field;
    // The label is encoded as a CSV field once and then repeated at the front of every row.
    csv::append_field(field, label);
    // The list is chosen only now, because the lists may come in any order: the event log if it
    // has entries, else the currently-off list, else the signals. With all three empty, the second
    // header stands alone.
    const bool log = !rows_[kLog].starts.empty();
    std::string out(log ? "window_1200_to_1200,time_24h,event,freq_mhz,node_id,band,match_tag,"
                          "last_seen_24h,absent_sec"
                        : "window_1200_to_1200,freq_mhz,node_id,band,match_tag,state,"
                          "last_seen_24h,off_for_sec");
    out.append(csv::kLineEnd);
    const Rows& rows = log                           ? rows_[kLog]
                       : !rows_[kOff].starts.empty() ? rows_[kOff]
                                                     : rows_[kSignals];
    for (std::size_t i = 0; i < rows.starts.size(); ++i) {
      // A row ends where the next begins, and the last one at the end of the text: starts 0, 20
      // and 45 in 60 bytes give the ranges 0-20, 20-45 and 45-60.
      const std::size_t end = i + 1 < rows.starts.size() ? rows.starts[i + 1] : rows.text.size();
      out.append(field).push_back(',');
      out.append(rows.text, rows.starts[i], end - rows.starts[i]);
      out.append(csv::kLineEnd);
    }
    return out;
  }

 private:
  // The first three values index `rows_`. kNone lies past its end, and start_object admits no
  // entry while it is set.
  enum List : std::size_t { kLog, kOff, kSignals, kNone };
  struct Rows {
    std::string text;
    std::vector<std::size_t> starts;
  };

  bool scalar(Json v) {
    if (depth_ == 2 && in_window_) {
      std::string* slot = window_key_ == "start_local" ? &start_local_
                          : window_key_ == "end_local" ? &end_local_
                          : window_key_ == "tz_label"  ? &tz_label_
                                                       : nullptr;
      // A window value that is not a string counts as empty, and for the zone label this makes
      // csv() print "UTC".
      if (slot) *slot = v.is_string() ? v.get<std::string>() : "";
    } else if (depth_ == 3 && in_entry_ && field_ != kFieldCount) {
      // If a key is repeated within an entry, the last value wins.
      fields_[field_] = std::move(v);
    }
    // A key covers one value only. For "band": ["a", "b"] the first element, at depth 4, is not
    // stored and clears the field, so the column counts as missing.
    field_ = kFieldCount;
    return true;
  }

  void add(std::string& out, Field f, std::string_view missing, bool first = false) {
    if (!first) out.push_back(',');
    // `missing` stands in only for an absent key; a JSON null is a stored value and goes to
    // append_json_value.
    if (fields_[f]) {
      csv::append_json_value(out, *fields_[f]);
    } else {
      out.append(missing);
    }
  }

  void end_entry() {
    Rows& rows = rows_[list_];
    // The offset is taken before anything is appended, so it marks the first byte of this row.
    rows.starts.push_back(rows.text.size());
    std::string& out = rows.text;
    if (list_ == kLog) {
      // The order of the add calls must match the header texts in csv(): eight columns here and
      // seven in the other branch, each after the window label.
      add(out, kEvent24h, "", true);
      for (Field f : {kEvent, kFreq, kNode, kBand, kTag, kLastSeen24h}) add(out, f, "");
      add(out, kAbsent, "0");
    } else {
      add(out, kFreq, "", true);
      for (Field f : {kNode, kBand, kTag}) add(out, f, "");
      // The state column is a constant, written with its own comma because it does not go through
      // add().
      out.append(",OFF");
      add(out, kLastSeen24h, "");
      add(out, kGoneFor, "0");
    }
  }

  int depth_ = 0;
  List list_ = kNone;
  bool list_is_array_ = false;
  bool in_window_ = false;
  bool in_entry_ = false;
  std::string window_key_;
  Field field_ = kFieldCount;
  std::array<std::optional<Json>, kFieldCount> fields_;
  std::string start_local_, end_local_, tz_label_;
  std::array<Rows, 3> rows_;
};

}  // namespace

std::string write_report_file(const std::string& dir, const std::string& file_name,
                              const std::function<void(const TextSink&)>& produce) {
  // Refused before the directory is created, so a wrong name leaves nothing on disk.
  if (!is_report_file_name(file_name)) {
    throw std::runtime_error("refused report file name: " + file_name);
  }
  const fs::path directory(dir);
  fs::create_directories(directory);  // throws fs::filesystem_error
  const fs::path target = directory / file_name;
  if (target.parent_path() != directory || target.filename() != file_name) {
    throw std::runtime_error("refused report file path: " + target.string());
  }
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one, so parallel
  // saves of the same report write to different temporary files. It lies in the target directory,
  // which keeps the rename within one directory.
  const fs::path temp = directory / ("." + file_name + ".tmp-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(counter.fetch_add(1)));
  // O_EXCL makes the call fail if the name already exists, so an existing file is not overwritten
  // through it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(errno_text("cannot create", temp));
  // Failures are collected as text, not thrown at once, so that each path closes the descriptor
  // and removes the temporary file below.
  std::string error;
  try {
    produce([&](std::string_view piece) {
      if (!write_all(fd, piece)) throw std::runtime_error(errno_text("cannot write", temp));
    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  // A write error may only show up at close, so its result counts, but an earlier error is kept as
  // the more telling one.
  if (::close(fd) != 0 && error.empty()) error = errno_text("cannot close", temp);
  // The target is replaced in one step and only after a complete write, so readers see either the
  // old file or the whole new one.
  if (error.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno_text("cannot replace", target);
  }
  if (!error.empty()) {
    ::unlink(temp.c_str());
    throw std::runtime_error(error);
  }
  return target.string();
}

bool json_text_valid(std::string_view text) { return Json::accept(text.begin(), text.end()); }

// Expects text that json_text_valid accepted: the parse result is not looked at, and tokens before
// a fault would already be written.
void relay_json_text(std::string_view text, JsonStreamWriter& w) {
  RelaySax sax{w};
  Json::sax_parse(text.begin(), text.end(), &sax);
}

std::string stored_report_csv(std::string_view text) {
  CsvSax sax;
  if (!json_text_valid(text) || !Json::sax_parse(text.begin(), text.end(), &sax)) {
    // A fresh collector holds no rows or label parts from a failed parse, so it yields just the
    // header of the list form.
    CsvSax empty;
    return empty.csv();
  }
  return sax.csv();
}

}  // namespace quellor::analytics::gone_detail
