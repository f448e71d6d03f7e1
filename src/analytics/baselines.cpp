// Baseline resolution, node past baselines and node-versus-past deltas.
#include "analytics/baselines.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "common/constants.hpp"
#include "common/rounding.hpp"
#include "ingest/trend.hpp"
#include "storage/row_readers.hpp"

namespace quellor::analytics {
namespace {

using storage::Row;

// Threshold of the count and hit trends.
constexpr double kCountTrendEps = 0.01;

// A NULL column reads as an empty string, so a label built from it shows empty parentheses. A
// value that is neither text nor NULL is rendered by its debug string instead of being rejected.
std::string text_column(const Row& row, std::string_view key) {
  const storage::Value& v = row.get(key);
  if (v.is_text()) return v.text();
  if (v.is_null()) return {};
  return v.debug_string();
}

// Gives the "#<id> (<label>)" part shared by the snapshot and previous labels: id 7 with label
// "night run" becomes "#7 (night run)", and a NULL label gives "#7 ()".
std::string snapshot_label_of(const Row& snapshot) {
  return "#" + std::to_string(row_int(snapshot, "id", 0)) + " (" + text_column(snapshot, "label") +
         ")";
}

// Decimals of each node past figure in past_avg/past_max (by position in NODE_PAST_FIGURES).
int figure_decimals(std::size_t index) {
  // The index ranges depend on the order of NODE_PAST_FIGURES: 0 to 5 are counts and hits, 6 to 12
  // powers and SNR, 13 the duration. Reordering or inserting a figure there means changing these
  // bounds and the `i < 6` test in compute_node_past_baseline.
  if (index < 6) return 1;   // counts and hits
  if (index < 13) return 2;  // powers and SNR
  return 1;                  // pass duration
}

Json number_or_null(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

// A missing key, a null and a non-numeric value all come back as no value, which lets the deltas
// below treat an absent figure and a null one alike. Integers are accepted and widened to double.
std::optional<double> json_number(const Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<double> delta(std::optional<double> current, std::optional<double> past,
                            int decimals) {
  // One absent side makes the whole delta absent. Reading it as 0 would report the full current
  // figure as a change.
  if (!current || !past) return std::nullopt;
  // The subtraction comes before the rounding, so this step rounds once, on the difference.
  return round_to(*current - *past, decimals);
}

}  // namespace

ResolvedBaseline resolve_baseline_snapshot(const std::vector<Row>& snapshots,
                                           std::string_view compare_mode,
                                           std::optional<std::int64_t> snapshot_id) {
  ResolvedBaseline out;
  // Returning here also protects the `snapshots.back()` call below, which needs at least one row.
  if (snapshots.empty()) return out;  // previous, no id, "No Past Data Stored Yet"

  // An id that matches no row leaves the loop without returning and falls through to the
  // previous-snapshot case at the end.
  if (compare_mode == BASELINE_SNAPSHOT && snapshot_id) {
    for (const Row& s : snapshots) {
      if (row_int(s, "id", 0) == *snapshot_id) {
        out.mode = BASELINE_SNAPSHOT;
        out.snapshot_id = *snapshot_id;
        out.label = "Snapshot " + snapshot_label_of(s);
        return out;
      }
    }
  } else if (compare_mode == BASELINE_PAST_AVG || compare_mode == BASELINE_PAST_MAX) {
    const bool avg = compare_mode == BASELINE_PAST_AVG;
    out.mode = avg ? BASELINE_PAST_AVG : BASELINE_PAST_MAX;
    // Aggregate modes carry no snapshot id; compute_node_past_baseline recognises them by the mode
    // word alone.
    out.snapshot_id.reset();
    out.label = std::string(avg ? "All-Past Average (" : "All-Past Max (") +
                std::to_string(snapshots.size()) + " snapshots)";
    return out;
  }
  // Because the rows are in ascending order, the last one is the newest snapshot.
  const Row& last = snapshots.back();
  out.mode = BASELINE_PREVIOUS;
  out.snapshot_id = row_int(last, "id", 0);
  out.label = "Previous: " + snapshot_label_of(last);
  return out;
}

Json empty_node_past_baseline(std::string_view label) {
  Json out = Json::object();
  out["has_past"] = false;
  out["baseline_label"] = label;
  for (std::string_view key : NODE_PAST_FIGURES) out[key] = nullptr;
  return out;
}

Json compute_node_past_baseline(const std::vector<const Row*>& node_rows,
                                const ResolvedBaseline& baseline) {
  if (node_rows.empty()) return empty_node_past_baseline(baseline.label);

  // One row per snapshot: the later one in reading order.
  std::map<std::int64_t, const Row*> by_snapshot;
  // Assigning through the map key lets a later row replace an earlier one of the same snapshot, so
  // a snapshot is not counted twice in a mean. The map holds pointers into the caller's rows,
  // which must outlive this call.
  for (const Row* r : node_rows) by_snapshot[row_int(*r, "snapshot_id", 0)] = r;

  const bool aggregate = baseline.mode == BASELINE_PAST_AVG || baseline.mode == BASELINE_PAST_MAX;
  if (!aggregate) {
    // The id is absent in previous mode when no snapshot was stored at resolution time.
    if (!baseline.snapshot_id) return empty_node_past_baseline(baseline.label);
    auto it = by_snapshot.find(*baseline.snapshot_id);
    if (it == by_snapshot.end()) return empty_node_past_baseline(baseline.label);
    const Row& row = *it->second;
    Json out = Json::object();
    out["has_past"] = true;
    out["baseline_label"] = baseline.label;
    for (std::size_t i = 0; i < std::size(NODE_PAST_FIGURES); ++i) {
      const std::string_view key = NODE_PAST_FIGURES[i];
      if (i < 6) {
        // Only counts and hits fall back to 0. The other figures stay null, since 0 dB would read
        // as a real measurement.
        out[key] = row_int(row, key, 0);
      } else {
        out[key] = number_or_null(row_float(row, key, std::optional<double>()));
      }
    }
    return out;
  }

  const bool avg = baseline.mode == BASELINE_PAST_AVG;
  Json out = Json::object();
  out["has_past"] = true;
  out["baseline_label"] = baseline.label;
  for (std::size_t i = 0; i < std::size(NODE_PAST_FIGURES); ++i) {
    const std::string_view key = NODE_PAST_FIGURES[i];
    double sum = 0.0;
    double max = 0.0;
    std::size_t n = 0;
    for (const auto& [sid, row] : by_snapshot) {
      const std::optional<double> v = row_float(*row, key, std::optional<double>());
      // NULL values are left out of both sum and divisor: 10, NULL and 20 average to 15.0 over n =
      // 2.
      if (!v) continue;
      sum += *v;
      // The first value seeds the maximum. Starting from 0.0 would be wrong for negative powers:
      // -90 and -80 must give -80, not 0.
      max = n == 0 ? *v : std::max(max, *v);
      ++n;
    }
    if (n == 0) {
      out[key] = nullptr;
    } else {
      out[key] = round_to(avg ? sum / static_cast<double>(n) : max, figure_decimals(i));
    }
  }
  return out;
}

Json compute_node_vs_past(const Json& current, const Json& receiving, const Json& passed,
                          const Json& past) {
  using ingest::classify_delta_trend;
  // Counts keep one decimal because a past average can be fractional: 15 signals now against an
  // average of 12.5 gives 2.5.
  const auto signals = delta(json_number(current, "count"), json_number(past, "total_signals"), 1);
  const auto recv = delta(json_number(receiving, "count"), json_number(past, "receiving_count"), 1);
  const auto pass = delta(json_number(passed, "count"), json_number(past, "passed_count"), 1);
  const std::optional<double> current_hits = json_number(current, "total_hits");
  const std::optional<double> past_hits = json_number(past, "total_hits");
  const auto hits = delta(current_hits, past_hits, 1);
  const auto power =
      delta(json_number(current, "avg_power_db"), json_number(past, "avg_power_db"), 2);
  const auto recv_power =
      delta(json_number(receiving, "avg_power_db"), json_number(past, "receiving_avg_power_db"), 2);
  const auto pass_power =
      delta(json_number(passed, "avg_power_db"), json_number(past, "passed_avg_power_db"), 2);
  const auto peak =
      delta(json_number(current, "peak_power_db"), json_number(past, "peak_power_db"), 2);

  std::optional<double> pct;
  const bool has_past = past.value("has_past", false);
  // Worked case: 50 hits against 40 past hits gives 100 * 10 / 40 = 25.0. The test above zero also
  // prevents a division by zero.
  if (current_hits && past_hits && *past_hits > 0) {
    pct = round_to(100.0 * (*current_hits - *past_hits) / *past_hits, 1);
  } else if (has_past && current_hits && *current_hits > 0) {
    pct = 100.0;
  }

  Json out = Json::object();
  out["signals_delta"] = number_or_null(signals);
  // The trend is classified from the rounded delta, so it agrees with the number published beside
  // it. For counts the smallest non-zero delta is 0.1, already larger than the 0.01 threshold.
  out["signals_trend"] = classify_delta_trend(signals, kCountTrendEps);
  out["receiving_delta"] = number_or_null(recv);
  out["receiving_trend"] = classify_delta_trend(recv, kCountTrendEps);
  out["passed_delta"] = number_or_null(pass);
  out["passed_trend"] = classify_delta_trend(pass, kCountTrendEps);
  out["hits_delta"] = number_or_null(hits);
  out["hits_pct_change"] = number_or_null(pct);
  out["hits_trend"] = classify_delta_trend(hits, kCountTrendEps);
  out["receiving_hits_delta"] = number_or_null(
      delta(json_number(receiving, "total_hits"), json_number(past, "receiving_hits"), 1));
  out["passed_hits_delta"] =
      number_or_null(delta(json_number(passed, "total_hits"), json_number(past, "passed_hits"), 1));
  out["avg_power_delta_db"] = number_or_null(power);
  out["power_trend"] = classify_delta_trend(power, TREND_EPSILON);
  out["receiving_avg_power_delta_db"] = number_or_null(recv_power);
  out["receiving_power_trend"] = classify_delta_trend(recv_power, TREND_EPSILON);
  out["passed_avg_power_delta_db"] = number_or_null(pass_power);
  out["passed_power_trend"] = classify_delta_trend(pass_power, TREND_EPSILON);
  out["peak_power_delta_db"] = number_or_null(peak);
  out["peak_power_trend"] = classify_delta_trend(peak, TREND_EPSILON);
  out["avg_snr_delta_db"] =
      number_or_null(delta(json_number(current, "avg_snr_db"), json_number(past, "avg_snr_db"), 2));
  out["avg_pass_duration_delta_sec"] =
      number_or_null(delta(json_number(current, "avg_pass_duration_sec"),
                           json_number(past, "avg_pass_duration_sec"), 1));
  return out;
}

}  // namespace quellor::analytics
