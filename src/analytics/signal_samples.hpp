// Bounded samples of signal rows taken during one streamed pass: the top-N sample kept by a
// retention priority (the rows the charts show first), and the per-node scatter reservoir.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "ingest/reception.hpp"
#include "storage/value.hpp"

namespace quellor::analytics {

// Sample orders of the top sample; anything else normalizes to the first.
inline constexpr std::string_view SAMPLE_MOST_CHANGED = "most_changed";
inline constexpr std::string_view SAMPLE_MOST_RECENT = "most_recent";
inline constexpr std::string_view SAMPLE_PEAK_POWER = "peak_power";
inline constexpr std::array<std::string_view, 3> VALID_SAMPLE_SORTS = {
    SAMPLE_MOST_CHANGED, SAMPLE_MOST_RECENT, SAMPLE_PEAK_POWER};
inline constexpr std::size_t TOP_SAMPLE_LIMIT = 40;

// Trimmed and lower-cased; one of VALID_SAMPLE_SORTS, else "most_changed".
std::string normalize_sample_sort(std::string_view sort);

// Retention priority, compared element by element, larger first:
//   most_changed (rec, |step|, seen, peak, -seq); most_recent (rec, seen, |step|, peak, -seq);
//   peak_power (rec, peak, seen, -seq). rec is 1 for a receiving row; seq the row's 1-based
//   position in the pass, so among otherwise equal rows the first read wins.
using SamplePriority = std::array<double, 5>;
SamplePriority sample_priority(std::string_view sample_sort, bool receiving, double abs_step,
                               double last_seen_epoch, double peak_power_db, std::int64_t seq);

// A retained row: its stored columns and its reception metrics (after any isolation).
struct SampledRow {
  storage::Row row;
  ingest::ReceptionMetrics metrics;
};

// The top-N sample. Not thread-safe.
class TopSample {
 public:
  explicit TopSample(std::size_t limit = TOP_SAMPLE_LIMIT) : limit_(limit) {}

  // True when a row of priority `p` would be retained now (check before copying the row).
  bool wants(const SamplePriority& p) const;
  // Retains the row when wants(p); otherwise does nothing.
  void push(const SamplePriority& p, SampledRow row);
  // The retained rows, highest priority first, each as a JSON object of its columns followed by
  // its reception metrics.
  Json finalize() const;
  std::size_t size() const { return heap_.size(); }

 private:
  struct Held {
    SamplePriority prio;
    SampledRow row;
  };
  std::size_t limit_;
  std::vector<Held> heap_;  // min-heap on prio
};

// One point of a node's scatter sample.
struct ScatterPoint {
  storage::Value node_id, freq_mhz, band, power_db, hits, match_tag;
  std::string_view reception_state;
};

// A reservoir of at most `limit` points: appended while fewer are held, then the n-th point
// (n counting every point offered) replaces a uniformly drawn slot j in [0, n) when j < limit.
// The generator is shared by all reservoirs of one pass. Not thread-safe.
class ScatterSample {
 public:
  explicit ScatterSample(std::size_t limit) : limit_(limit) {}
  void offer(ScatterPoint point, std::mt19937_64& rng);
  // [{node_id, freq_mhz, band, power_db, hits, match_tag, reception_state}, ...]
  Json to_json() const;
  std::int64_t offered() const { return offered_; }

 private:
  std::size_t limit_;
  std::int64_t offered_ = 0;
  std::vector<ScatterPoint> points_;
};

}  // namespace quellor::analytics
