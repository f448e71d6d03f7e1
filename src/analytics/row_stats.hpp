// RowStatsAccumulator: the constant-memory summary of a set of signal rows (counts, hits, power
// means and extremes, a sampled median, rising/lowering/steady counts, SNR, bandwidth, pass
// duration, age, GPS share). Every analytics answer that carries a row statistics record builds
// it here, so the keys and their rounding are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "ingest/reception.hpp"
#include "storage/value.hpp"

namespace quellor::analytics {

// Bound of the reservoir sample the median is taken from.
inline constexpr std::size_t MAX_MEDIAN_SAMPLE = 2048;
// Seed of each accumulator's sampling generator.
inline constexpr std::uint32_t ROW_STATS_SEED = 1337;

// One row as the accumulator reads it, fallbacks already applied:
//   power p (NULL -> -85.0); running average, peak and minimum (NULL -> p); power step
//   (NULL -> p - previous power, previous NULL -> p); hits (NULL -> 1, then at least 1);
//   receiving when the reception state is "RECEIVING"; tag "" -> "NEW"; node "" -> "node-1";
//   SNR 0.0, bandwidth 25.0, pass duration 0.0, age 0.0, frequency 0.0 when NULL; GPS when
//   lat and lon are both present, altitude counted when it is a number.
struct RowStatsInput {
  double power_db = ingest::MISSING_POWER_DB;
  double avg_power_db = ingest::MISSING_POWER_DB;
  double peak_power_db = ingest::MISSING_POWER_DB;
  double min_power_db = ingest::MISSING_POWER_DB;
  double power_step_db = 0.0;
  std::int64_t hits = 1;
  bool receiving = false;
  std::string_view match_tag = "NEW";
  std::string_view node_id = "node-1";
  double snr_db = 0.0;
  double bandwidth_khz = 25.0;
  double pass_duration_sec = 0.0;
  double age_sec = 0.0;
  bool has_gps = false;
  std::optional<double> alt;
  double freq_mhz = 0.0;
};

// Reads a stored `signals` row together with the reception metrics computed for it (the power
// step, pass duration, age and state come from the metrics). The views point into `row`.
RowStatsInput row_stats_input(const storage::Row& row, const ingest::ReceptionMetrics& metrics);
// Reads a JSON object of a signal row already enriched with its reception metrics (keys
// reception_state, power_step_db, pass_duration_sec, age_sec). The views point into `row`.
RowStatsInput row_stats_input(const Json& row);

// Hash for sets of strings looked up by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Not thread-safe; one accumulator per scope and thread. Memory does not grow with the rows
// apart from the sets of distinct tags and nodes.
class RowStatsAccumulator {
 public:
  explicit RowStatsAccumulator(std::string label);

  void add(const RowStatsInput& row);
  void add(const Json& enriched_row) { add(row_stats_input(enriched_row)); }

  std::int64_t count() const { return count_; }
  const std::string& label() const { return label_; }

  // The row statistics record, keys in contract order; with no row added the means and
  // extremes are null and the counts 0.
  Json result() const;

 private:
  std::string label_;
  std::int64_t count_ = 0;
  std::int64_t receiving_ = 0;
  std::int64_t passed_ = 0;
  std::int64_t total_hits_ = 0;
  TextSet tags_;
  TextSet nodes_;
  double sum_power_ = 0.0;
  double sum_running_ = 0.0;
  double sum_drop_ = 0.0;
  double sum_step_ = 0.0;
  double sum_snr_ = 0.0;
  double sum_bw_ = 0.0;
  double sum_pass_ = 0.0;
  double sum_age_ = 0.0;
  double max_peak_ = -1e9;
  double min_min_ = 1e9;
  double max_rise_ = 0.0;
  double max_lower_ = 0.0;
  std::int64_t rising_ = 0;
  std::int64_t lowering_ = 0;
  std::int64_t steady_ = 0;
  std::int64_t gps_rows_ = 0;
  double alt_sum_ = 0.0;
  std::int64_t alt_count_ = 0;
  double dominant_peak_ = -1e9;
  std::int64_t dominant_hits_ = -1;
  double dominant_freq_ = 0.0;
  std::vector<double> sample_;
  std::mt19937_64 rng_{ROW_STATS_SEED};
};

}  // namespace quellor::analytics
