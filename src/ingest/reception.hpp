// Reception state of a signal ("RECEIVING" or "PASSED") and the reception metrics that views add
// to a signal row, computed at read time from the row's stored powers, times and status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/constants.hpp"
#include "common/json.hpp"
#include "storage/value.hpp"

namespace quellor::ingest {

inline constexpr std::string_view RECEPTION_RECEIVING = "RECEIVING";
inline constexpr std::string_view RECEPTION_PASSED = "PASSED";

// Power read for a signal row whose power_db is missing.
inline constexpr double MISSING_POWER_DB = -85.0;

// The stored columns of a signal row that reception depends on, with their fallbacks applied:
// status upper-cased (NULL -> "ACTIVE"); power_db NULL -> -85.0; prev_power_db, avg_power_db
// and peak_power_db NULL -> the power; last_seen_epoch NULL -> the reference time;
// first_seen_epoch NULL -> the last-seen epoch. Numbers are read leniently (texts with units).
struct SignalFigures {
  std::string status;
  double power_db = MISSING_POWER_DB;
  double prev_power_db = MISSING_POWER_DB;
  double avg_power_db = MISSING_POWER_DB;
  double peak_power_db = MISSING_POWER_DB;
  double first_seen_epoch = 0.0;
  double last_seen_epoch = 0.0;
};

// Builds the figures from column values already read: upper-cases `status` (callers pass
// "ACTIVE" for NULL) and chains the fallbacks above. Pure.
SignalFigures complete_signal_figures(std::string status, double power, std::optional<double> prev,
                                      std::optional<double> avg, std::optional<double> peak,
                                      std::optional<double> first_seen,
                                      std::optional<double> last_seen, double now_ep);

// Reads the figures from a database row / from a JSON object of stored columns (a value that
// is not an object reads as a row of NULLs). `now_ep` is the reference time.
SignalFigures read_signal_figures(const storage::Row& row, double now_ep);
SignalFigures read_signal_figures(const Json& row, double now_ep);

struct ReceptionState {
  std::string_view state;          // RECEPTION_RECEIVING or RECEPTION_PASSED
  double age_sec = 0.0;            // max(0, now - last seen), rounded to 1 decimal
  double pass_duration_sec = 0.0;  // max(0, last seen - first seen), rounded to 1 decimal
};

// "PASSED" when the status is a faded status word or the (rounded) age is above
// `active_window_sec`; an age equal to the window is still "RECEIVING". Pure.
ReceptionState classify_reception_state(const SignalFigures& figures, double now_ep,
                                        double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC);
ReceptionState classify_reception_state(const storage::Row& row, double now_ep,
                                        double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC);
ReceptionState classify_reception_state(const Json& row, double now_ep,
                                        double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC);

// The reception metrics of one signal row.
struct ReceptionMetrics {
  ReceptionState reception;
  double delta_from_peak_db = 0.0;  // power - peak, rounded to 2 decimals
  double delta_from_avg_db = 0.0;   // power - running average, rounded to 2 decimals
  double power_step_db = 0.0;       // power - previous power, rounded to 2 decimals
  std::string_view power_trend;     // classify_delta_trend of the rounded power step

  // Sets, in this order, reception_state, age_sec, pass_duration_sec, delta_from_peak_db,
  // delta_from_avg_db, power_step_db and power_trend on the JSON object `row` (keys that
  // exist already are overwritten in place).
  void append_to(Json& row) const;
};

ReceptionMetrics reception_metrics(const SignalFigures& figures, double now_ep,
                                   double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC);

// Adds the reception metrics to `row`, a JSON object of a signal's stored columns, after
// them, and returns it. Precondition: `row` is an object.
Json& enrich_signal_metrics(Json& row, double now_ep,
                            double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC);

}  // namespace quellor::ingest
