// Serialization of the missing-signals document: streaming JSON and the gone CSV.
#include "analytics/gone_24h_output.hpp"

#include <utility>

#include "common/csv.hpp"
#include "common/json_writer.hpp"
#include "common/rounding.hpp"

namespace quellor::analytics {

// Turns a finished missing-signals document into JSON or CSV text and hands it to a sink in
// pieces. The JSON path walks the document through nested write functions that call the stream
// writer, which tracks open containers on a stack and places commas, line breaks and indentation
// itself. The CSV path builds its rows in a separate buffer with its own flush limit. Both follow
// the document's index lists into its vectors without bounds checks, so the indexes must be valid
// beforehand.
JsonStreamWriter::JsonStreamWriter(TextSink sink, int indent, std::size_t flush_bytes)
    : sink_(std::move(sink)), indent_(indent), flush_bytes_(flush_bytes) {
  buf_.reserve(flush_bytes_ + 1024);
}

// Starts a new line indented for the given nesting depth. A negative indent means compact output
// without line breaks, while 0 still breaks lines but adds no spaces; indent 2 at depth 3 gives
// six spaces.
void JsonStreamWriter::newline(std::size_t depth) {
  if (indent_ < 0) return;
  buf_.push_back('\n');
  buf_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

// Places what separates a value from its predecessor. After a key nothing is needed, because key()
// has already written the comma and line break, and a top-level value has no container around it.
// In an array of 1 and 2, the first value finds the level empty and writes no comma, the second
// writes one.
void JsonStreamWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) buf_.push_back(',');
  top.empty = false;
  newline(stack_.size());
}

// Called only when a container closes, so the buffer can grow past flush_bytes_ during a long run
// of plain values; the limit is a trigger, not a cap.
void JsonStreamWriter::maybe_flush() {
  if (buf_.size() >= flush_bytes_) flush();
}

void JsonStreamWriter::flush() {
  if (buf_.empty()) return;
  // The sink sees the buffer itself, which is cleared right after, so it must use or copy the text
  // during the call.
  sink_(buf_);
  buf_.clear();
}

void JsonStreamWriter::begin_object() {
  // Runs before the new level is pushed, so that the comma and indentation are worked out for the
  // parent container.
  before_value();
  buf_.push_back('{');
  stack_.push_back(Level{});
}

void JsonStreamWriter::begin_array() {
  before_value();
  buf_.push_back('[');
  stack_.push_back(Level{});
}

void JsonStreamWriter::end_object() {
  const bool empty = stack_.back().empty;
  // Popping first makes the closing brace line up with the parent's depth. An empty object gets no
  // line break and comes out as {}.
  stack_.pop_back();
  if (!empty) newline(stack_.size());
  buf_.push_back('}');
  maybe_flush();
}

void JsonStreamWriter::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline(stack_.size());
  buf_.push_back(']');
  maybe_flush();
}

// Writes a member name with its separator and sets after_key_ so that the next value follows the
// colon directly. Needs an open object, as the top of the stack is read unchecked, and exactly one
// value must follow.
void JsonStreamWriter::key(std::string_view k) {
  Level& top = stack_.back();
  if (!top.empty) buf_.push_back(',');
  top.empty = false;
  newline(stack_.size());
  append_json_string(buf_, k);
  buf_.append(indent_ < 0 ? ":" : ": ");
  after_key_ = true;
}

void JsonStreamWriter::string(std::string_view s) {
  before_value();
  append_json_string(buf_, s);
}

void JsonStreamWriter::number(double v) {
  before_value();
  append_json_double(buf_, v);
}

void JsonStreamWriter::integer(std::int64_t v) {
  before_value();
  append_json_int(buf_, v);
}

void JsonStreamWriter::boolean(bool v) {
  before_value();
  buf_.append(v ? "true" : "false");
}

void JsonStreamWriter::null() {
  before_value();
  buf_.append("null");
}

// Replays an existing JSON tree through the same calls, so a subtree gets the commas and
// indentation of the place where it is inserted. The recursion goes as deep as the tree is nested.
void JsonStreamWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      return;
    case Json::value_t::array:
      begin_array();
      for (const Json& e : v) value(e);
      end_array();
      return;
    case Json::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      integer(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Written directly because integer() takes a signed 64-bit number, which cannot hold values
      // above 9223372036854775807.
      before_value();
      buf_.append(std::to_string(v.get<std::uint64_t>()));
      return;
    case Json::value_t::number_float:
      number(v.get<double>());
      return;
    // Null lands here, as do binary and discarded values, which have no JSON text form.
    default:
      null();
      return;
  }
}

namespace {

void write_window(const GoneWindow& w, JsonStreamWriter& out) {
  out.begin_object();
  out.key("window_date");
  out.string(w.window_date);
  out.key("next_date");
  out.string(w.next_date);
  out.key("start_epoch");
  out.number(w.start_epoch);
  out.key("end_epoch");
  out.number(w.end_epoch);
  out.key("start_iso");
  out.string(w.start_iso);
  out.key("end_iso");
  out.string(w.end_iso);
  out.key("start_local");
  out.string(w.start_local);
  out.key("end_local");
  out.string(w.end_local);
  out.key("tz_offset_min");
  out.integer(w.tz_offset_min);
  out.key("tz_label");
  out.string(w.tz_label);
  out.key("hour_labels");
  out.begin_array();
  for (const std::string& l : window_hour_labels()) out.string(l);
  out.end_array();
  out.end_object();
}

// Writes null for a missing value instead of dropping the member, so lat and lon are present in
// each record and a real coordinate of 0 stays distinct from an unknown one.
void write_optional(JsonStreamWriter& out, const std::optional<double>& v) {
  if (v) {
    out.number(*v);
  } else {
    out.null();
  }
}

// Writes one full item record. The same item can appear several times in the output, since the
// per-node lists and the signals table all refer to items by index. Local times are derived here
// from the epochs through the document's window.
void write_item(const GoneDocument& doc, const PresenceItem& it, JsonStreamWriter& out) {
  const GoneWindow& w = doc.window;
  out.begin_object();
  out.key("id");
  out.integer(it.id);
  out.key("node_id");
  out.string(doc.text(it.node));
  out.key("freq_mhz");
  out.number(it.freq_mhz);
  out.key("freq_bucket");
  out.integer(it.freq_bucket);
  out.key("band");
  out.string(doc.text(it.band));
  out.key("subband");
  out.string(doc.text(it.subband));
  out.key("power_db");
  out.number(it.power_db);
  out.key("avg_power_db");
  out.number(it.avg_power_db);
  out.key("peak_power_db");
  out.number(it.peak_power_db);
  out.key("snr_db");
  out.number(it.snr_db);
  out.key("bandwidth_khz");
  out.number(it.bandwidth_khz);
  out.key("hits");
  out.integer(it.hits);
  out.key("match_tag");
  out.string(doc.text(it.match_tag));
  out.key("lat");
  write_optional(out, it.lat);
  out.key("lon");
  write_optional(out, it.lon);
  out.key("presence_state");
  out.string(it.still_gone ? "STILL GONE" : "RETURNED");
  out.key("last_seen");
  out.string(it.last_seen);
  out.key("last_seen_epoch");
  out.number(it.last_seen_epoch);
  out.key("last_seen_24h");
  out.string(w.local_24h(it.last_seen_epoch));
  out.key("last_seen_hm");
  out.string(w.local_hm(it.last_seen_epoch));
  out.key("first_seen_24h");
  out.string(w.local_24h(it.first_seen_epoch));
  out.key("pass_duration_sec");
  out.number(it.pass_duration_sec);
  out.key("gone_for_sec");
  out.number(it.gone_for_sec);
  out.key("disappear_count");
  out.integer(it.disappear_count);
  out.key("return_count");
  out.integer(it.return_count);
  out.key("last_returned_epoch");
  out.number(it.last_returned_epoch);
  out.key("last_returned_24h");
  out.string(w.local_24h(it.last_returned_epoch));
  out.key("total_absent_sec");
  out.number(it.total_absent_sec);
  out.key("hour_idx");
  out.integer(it.hour_idx);
  out.key("timeline");
  out.begin_array();
  // All timelines share one vector, and an item owns the slice of timeline_len entries from
  // timeline_begin: with begin 24 and length 3 it reads entries 24, 25 and 26. Length 0 gives an
  // empty array.
  for (std::uint32_t i = 0; i < it.timeline_len; ++i) {
    const GoneTimelineEntry& t = doc.timelines[it.timeline_begin + i];
    out.begin_object();
    out.key("type");
    out.string(doc.text(t.type));
    out.key("hm");
    out.string(w.local_hm(t.epoch));
    out.key("at");
    out.string(w.local_24h(t.epoch));
    out.key("absent_sec");
    out.number(t.absent_sec);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

void write_log_entry(const GoneDocument& doc, const GoneEvent& e, JsonStreamWriter& out) {
  const GoneWindow& w = doc.window;
  out.begin_object();
  out.key("event");
  out.string(e.returned ? "ON" : "OFF");
  out.key("raw_type");
  out.string(doc.text(e.type));
  out.key("event_epoch");
  out.number(e.event_epoch);
  out.key("event_24h");
  out.string(w.local_24h(e.event_epoch));
  out.key("event_hm");
  out.string(w.local_hm(e.event_epoch));
  out.key("last_seen_epoch");
  out.number(e.last_seen_epoch);
  out.key("last_seen_24h");
  out.string(w.local_24h(e.last_seen_epoch));
  out.key("last_seen_hm");
  out.string(w.local_hm(e.last_seen_epoch));
  out.key("freq_mhz");
  // Rounded here because only items are stored with rounded frequencies; an event frequency of
  // 145.1234567 is written as 145.123457.
  out.number(round_to(e.freq_mhz, 6));
  out.key("node_id");
  out.string(doc.text(e.node));
  out.key("band");
  out.string(doc.text(e.band));
  out.key("subband");
  out.string(doc.text(e.subband));
  out.key("match_tag");
  out.string(doc.text(e.match_tag));
  out.key("absent_sec");
  out.number(e.absent_sec);
  out.key("hour_idx");
  out.integer(e.hour_idx);
  out.end_object();
}

// Writes the shorter record of the currently_off list, without power, hits or timeline. It carries
// no presence_state, so a reader has to take the state from the list it stands in.
void write_off_entry(const GoneDocument& doc, const PresenceItem& it, JsonStreamWriter& out) {
  const GoneWindow& w = doc.window;
  out.begin_object();
  out.key("freq_mhz");
  out.number(it.freq_mhz);
  out.key("node_id");
  out.string(doc.text(it.node));
  out.key("band");
  out.string(doc.text(it.band));
  out.key("subband");
  out.string(doc.text(it.subband));
  out.key("match_tag");
  out.string(doc.text(it.match_tag));
  out.key("last_seen_epoch");
  out.number(it.last_seen_epoch);
  out.key("last_seen_24h");
  out.string(w.local_24h(it.last_seen_epoch));
  out.key("last_seen_hm");
  out.string(w.local_hm(it.last_seen_epoch));
  out.key("gone_for_sec");
  out.number(it.gone_for_sec);
  out.key("disappear_count");
  out.integer(it.disappear_count);
  out.key("return_count");
  out.integer(it.return_count);
  out.key("lat");
  write_optional(out, it.lat);
  out.key("lon");
  write_optional(out, it.lon);
  out.end_object();
}

// Writes all 24 slots, zeros included, so that the position in the array alone identifies the
// hour.
void write_hours(const std::array<std::int64_t, 24>& h, JsonStreamWriter& out) {
  out.begin_array();
  for (std::int64_t v : h) out.integer(v);
  out.end_array();
}

void write_node(const GoneDocument& doc, const GoneNodeRecord& n, JsonStreamWriter& out) {
  out.begin_object();
  out.key("node_id");
  out.string(n.node_id);
  out.key("online");
  out.boolean(n.online);
  out.key("status");
  out.string(n.online ? "ONLINE" : "OFFLINE");
  out.key("still_gone_count");
  out.integer(n.still_gone_count);
  out.key("returned_count");
  out.integer(n.returned_count);
  out.key("total_count");
  out.integer(n.total_count);
  out.key("hourly_online");
  write_hours(n.hourly_online, out);
  out.key("hourly_disappeared");
  write_hours(n.hourly_disappeared, out);
  out.key("hourly_returned");
  write_hours(n.hourly_returned, out);
  out.key("longest_missing");
  out.begin_array();
  for (std::uint32_t i : n.longest_missing) write_item(doc, doc.items[i], out);
  out.end_array();
  out.key("chart_sample");
  out.begin_array();
  for (std::uint32_t i : n.chart_sample) write_item(doc, doc.items[i], out);
  out.end_array();
  out.end_object();
}

// The CSV window label: "<start_local> -> <end_local> (<tz_label>)".
std::string window_label(std::string_view start, std::string_view end, std::string_view tz) {
  std::string label(start);
  label.append(" -> ").append(end).append(" (").append(tz.empty() ? "UTC" : tz).append(")");
  return label;
}

// The column order must match the order of the CsvLine calls in write_gone_csv, nine fields for
// the log and eight for the other table; nothing checks this at run time.
constexpr std::string_view kLogHeader =
    "window_1200_to_1200,time_24h,event,freq_mhz,node_id,band,match_tag,last_seen_24h,absent_sec";
constexpr std::string_view kOffHeader =
    "window_1200_to_1200,freq_mhz,node_id,band,match_tag,state,last_seen_24h,off_for_sec";

// Appends one CSV field and its separator.
struct CsvLine {
  std::string& out;
  bool first = true;
  // Writes the comma before a field and not after it, so a row ends without a trailing comma. The
  // flag first is not set back, so each row needs a new CsvLine.
  void sep() {
    if (!first) out.push_back(',');
    first = false;
  }
  void text(std::string_view t) {
    sep();
    csv::append_field(out, t);
  }
  void number(double v) {
    sep();
    csv::append_double(out, v);
  }
  void end() { out.append(csv::kLineEnd); }
};

}  // namespace

void write_gone_document(const GoneDocument& doc, JsonStreamWriter& out) {
  out.begin_object();
  out.key("generated_at");
  out.string(doc.generated_at);
  out.key("generated_24h");
  out.string(doc.generated_24h);
  out.key("window");
  write_window(doc.window, out);
  out.key("view_mode");
  out.string(doc.view_mode);
  out.key("chart_sort");
  out.string(doc.chart_sort);
  out.key("all_time");
  out.boolean(doc.all_time);
  out.key("include_offline");
  out.boolean(doc.include_offline);
  out.key("gone_after_sweeps");
  out.integer(doc.gone_after_sweeps);
  out.key("gone_min_sec");
  out.number(doc.gone_min_sec);
  out.key("hour_idx");
  out.integer(doc.hour_idx);
  out.key("count");
  out.integer(doc.count);
  out.key("still_gone_count");
  out.integer(doc.still_gone_count);
  out.key("returned_count");
  out.integer(doc.returned_count);
  out.key("disappear_events");
  out.integer(doc.disappear_events);
  out.key("return_events");
  out.integer(doc.return_events);
  out.key("unique_signals");
  out.integer(doc.unique_signals());
  out.key("node_counts");
  out.begin_object();
  for (const GoneNodeRecord& n : doc.per_node) {
    out.key(n.node_id);
    out.integer(n.still_gone_count);
  }
  out.end_object();
  out.key("nodes");
  out.begin_array();
  for (const std::string& n : doc.nodes) out.string(n);
  out.end_array();
  out.key("per_node");
  out.begin_array();
  for (const GoneNodeRecord& n : doc.per_node) write_node(doc, n, out);
  out.end_array();
  out.key("event_log");
  out.begin_array();
  for (std::uint32_t i : doc.event_log) write_log_entry(doc, doc.events[i], out);
  out.end_array();
  out.key("currently_off");
  out.begin_array();
  for (std::uint32_t i : doc.currently_off) write_off_entry(doc, doc.items[i], out);
  out.end_array();
  out.key("signals");
  out.begin_array();
  for (std::uint32_t i : doc.signals) write_item(doc, doc.items[i], out);
  out.end_array();
  out.end_object();
  // Needed because closing the root object flushes only when the buffer has reached its limit; a
  // small document would otherwise not get to the sink.
  out.flush();
}

// Collects the pieces in one string, which is complete on return only because write_gone_document
// ends with a flush.
std::string gone_document_json(const GoneDocument& doc) {
  std::string text;
  JsonStreamWriter w([&](std::string_view piece) { text.append(piece); });
  write_gone_document(doc, w);
  return text;
}

// Writes one of two tables: the event log when it has entries, otherwise one row per item under
// the other header. Even without rows the header line is sent, so the sink gets at least one
// piece.
void write_gone_csv(const GoneDocument& doc, const TextSink& sink) {
  const std::string label =
      window_label(doc.window.start_local, doc.window.end_local, doc.window.tz_label);
  std::string out;
  auto flush = [&](bool force) {
    // Without force, text collects up to 64 KiB (65536 bytes). The check runs only after a
    // complete row, so a piece does not split a row.
    if (force || out.size() >= 64 * 1024) {
      if (!out.empty()) sink(out);
      out.clear();
    }
  };
  const GoneWindow& w = doc.window;
  if (!doc.event_log.empty()) {
    out.append(kLogHeader).append(csv::kLineEnd);
    for (std::uint32_t i : doc.event_log) {
      const GoneEvent& e = doc.events[i];
      CsvLine line{out};
      line.text(label);
      line.text(w.local_24h(e.event_epoch));
      line.text(e.returned ? "ON" : "OFF");
      line.number(round_to(e.freq_mhz, 6));
      line.text(doc.text(e.node));
      line.text(doc.text(e.band));
      line.text(doc.text(e.match_tag));
      line.text(w.local_24h(e.last_seen_epoch));
      line.number(e.absent_sec);
      line.end();
      flush(false);
    }
  } else {
    out.append(kOffHeader).append(csv::kLineEnd);
    const auto& rows = doc.currently_off.empty() ? doc.signals : doc.currently_off;
    for (std::uint32_t i : rows) {
      const PresenceItem& it = doc.items[i];
      CsvLine line{out};
      line.text(label);
      line.number(it.freq_mhz);
      line.text(doc.text(it.node));
      line.text(doc.text(it.band));
      line.text(doc.text(it.match_tag));
      line.text("OFF");
      line.text(w.local_24h(it.last_seen_epoch));
      line.number(it.gone_for_sec);
      line.end();
      flush(false);
    }
  }
  flush(true);
}

std::string format_gone_report_csv(const GoneDocument& doc) {
  std::string text;
  write_gone_csv(doc, [&](std::string_view piece) { text.append(piece); });
  return text;
}

// Returns the name without an extension; window date A and next date B give
// gone_report_A_1200_to_B_1200.
std::string gone_report_base_name(std::string_view window_date, std::string_view next_date) {
  std::string base = "gone_report_";
  base.append(window_date).append("_1200_to_").append(next_date).append("_1200");
  return base;
}

}  // namespace quellor::analytics
