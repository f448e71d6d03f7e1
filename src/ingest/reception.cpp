// Reception state and reception metrics of signal rows.
#include "ingest/reception.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

#include "common/lenient.hpp"
#include "common/rounding.hpp"
#include "ingest/status_words.hpp"
#include "ingest/trend.hpp"
#include "storage/row_readers.hpp"

namespace quellor::ingest {
namespace {

// Changes only ASCII a to z, whatever the locale; other bytes stay as they are. is_faded_status()
// compares exactly, so a stored "lost" matches only once it is "LOST".
void upper_in_place(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

}  // namespace

SignalFigures complete_signal_figures(std::string status, double power, std::optional<double> prev,
                                      std::optional<double> avg, std::optional<double> peak,
                                      std::optional<double> first_seen,
                                      std::optional<double> last_seen, double now_ep) {
  SignalFigures f;
  f.status = std::move(status);
  upper_in_place(f.status);
  f.power_db = power;
  // A missing power figure takes the current power, so its difference in reception_metrics() comes
  // out as 0 instead of as a jump.
  f.prev_power_db = prev.value_or(power);
  f.avg_power_db = avg.value_or(power);
  f.peak_power_db = peak.value_or(power);
  // Last seen is settled before first seen, which falls back on it. With both missing, both equal
  // now_ep, which gives age 0 and duration 0.
  f.last_seen_epoch = last_seen.value_or(now_ep);
  f.first_seen_epoch = first_seen.value_or(f.last_seen_epoch);
  return f;
}

namespace {

const Json& json_field(const Json& row, const char* key) {
  // Static because callers receive a reference, which must stay valid after the return.
  static const Json kNull;
  if (!row.is_object()) return kNull;
  auto it = row.find(key);
  return it == row.end() ? kNull : *it;
}

std::optional<double> json_float(const Json& row, const char* key) {
  return safe_float(json_field(row, key));
}

}  // namespace

SignalFigures read_signal_figures(const storage::Row& row, double now_ep) {
  const storage::Value& status = row.get("status");
  // A status that is neither NULL nor text is rendered as text; unless that text is a faded word,
  // age alone then decides the state.
  std::string status_text = status.is_null()   ? std::string(STATUS_ACTIVE)
                            : status.is_text() ? status.text()
                                               : status.debug_string();
  const double power = row_float(row, "power_db", MISSING_POWER_DB);
  // The empty default keeps a NULL apart from a real number, so that complete_signal_figures() can
  // choose the fallback.
  const std::optional<double> none;
  return complete_signal_figures(
      std::move(status_text), power, row_float(row, "prev_power_db", none),
      row_float(row, "avg_power_db", none), row_float(row, "peak_power_db", none),
      row_float(row, "first_seen_epoch", none), row_float(row, "last_seen_epoch", none), now_ep);
}

SignalFigures read_signal_figures(const Json& row, double now_ep) {
  const Json& status = json_field(row, "status");
  std::string status_text = status.is_null()     ? std::string(STATUS_ACTIVE)
                            : status.is_string() ? status.get<std::string>()
                                                 : status.dump();
  const double power = json_float(row, "power_db").value_or(MISSING_POWER_DB);
  return complete_signal_figures(std::move(status_text), power, json_float(row, "prev_power_db"),
                                 json_float(row, "avg_power_db"), json_float(row, "peak_power_db"),
                                 json_float(row, "first_seen_epoch"),
                                 json_float(row, "last_seen_epoch"), now_ep);
}

ReceptionState classify_reception_state(const SignalFigures& f, double now_ep,
                                        double active_window_sec) {
  ReceptionState r;
  // The clamp keeps a last-seen time ahead of now_ep from giving a negative age. Rounding comes
  // before the window test: with a window of 60, an age of 60.04 becomes 60.0 and is still
  // receiving, while 60.06 becomes 60.1 and has passed.
  r.age_sec = round_to(std::max(0.0, now_ep - f.last_seen_epoch), 1);
  r.pass_duration_sec = round_to(std::max(0.0, f.last_seen_epoch - f.first_seen_epoch), 1);
  // A faded word ends the pass at any age, but an active status does not keep an old signal
  // receiving.
  const bool passed = is_faded_status(f.status) || r.age_sec > active_window_sec;
  r.state = passed ? RECEPTION_PASSED : RECEPTION_RECEIVING;
  return r;
}

ReceptionState classify_reception_state(const storage::Row& row, double now_ep,
                                        double active_window_sec) {
  return classify_reception_state(read_signal_figures(row, now_ep), now_ep, active_window_sec);
}

ReceptionState classify_reception_state(const Json& row, double now_ep, double active_window_sec) {
  return classify_reception_state(read_signal_figures(row, now_ep), now_ep, active_window_sec);
}

ReceptionMetrics reception_metrics(const SignalFigures& f, double now_ep,
                                   double active_window_sec) {
  ReceptionMetrics m;
  m.reception = classify_reception_state(f, now_ep, active_window_sec);
  // Values below the reference are negative: power -70 with peak -65 and average -72 gives -5 and
  // 2.
  m.delta_from_peak_db = round_to(f.power_db - f.peak_power_db, 2);
  m.delta_from_avg_db = round_to(f.power_db - f.avg_power_db, 2);
  m.power_step_db = round_to(f.power_db - f.prev_power_db, 2);
  m.power_trend = classify_delta_trend(m.power_step_db);
  return m;
}

void ReceptionMetrics::append_to(Json& row) const {
  row["reception_state"] = std::string(reception.state);
  row["age_sec"] = reception.age_sec;
  row["pass_duration_sec"] = reception.pass_duration_sec;
  row["delta_from_peak_db"] = delta_from_peak_db;
  row["delta_from_avg_db"] = delta_from_avg_db;
  row["power_step_db"] = power_step_db;
  row["power_trend"] = std::string(power_trend);
}

Json& enrich_signal_metrics(Json& row, double now_ep, double active_window_sec) {
  assert(row.is_object());
  // The figures are read completely before append_to() writes, and none of the keys it sets is one
  // they are read from. Enriching a row twice with the same now_ep and window therefore gives the
  // same metrics.
  reception_metrics(read_signal_figures(row, now_ep), now_ep, active_window_sec).append_to(row);
  return row;
}

}  // namespace quellor::ingest
