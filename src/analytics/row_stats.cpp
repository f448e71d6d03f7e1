// Row statistics: reading rows into the accumulator's inputs, accumulating, and the record.
#include "analytics/row_stats.hpp"

#include <algorithm>
#include <utility>

#include "common/constants.hpp"
#include "common/lenient.hpp"
#include "common/rounding.hpp"
#include "storage/row_readers.hpp"

namespace quellor::analytics {
namespace {

// The view points into the row's own text, so it is valid only while the row lives. A NULL or
// non-text value reads as an empty view, which the caller takes as the signal to keep the default
// tag or node.
std::string_view row_text(const storage::Row& row, std::string_view key) {
  const storage::Value* v = row.find(key);
  return (v && v->is_text()) ? std::string_view(v->text()) : std::string_view();
}

// Returns a reference, so an absent key needs an object to refer to: the static null stands in for
// it, and for each field of a row that is not a JSON object.
const Json& json_field(const Json& row, const char* key) {
  static const Json null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// get_ref is needed here because a copied string would die at the return and leave the view
// dangling.
std::string_view json_text(const Json& row, const char* key) {
  const Json& v = json_field(row, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

std::optional<double> json_float(const Json& row, const char* key) {
  return safe_float(json_field(row, key));
}

Json rounded_or_null(bool present, double value, int ndigits) {
  return present ? Json(round_to(value, ndigits)) : Json(nullptr);
}

}  // namespace

RowStatsInput row_stats_input(const storage::Row& row, const ingest::ReceptionMetrics& metrics) {
  RowStatsInput in;
  // Power is read first because it is the fallback of the three reads below. A row with only power
  // -60 gets average, peak and minimum -60, and so adds a drop from peak of 0.
  in.power_db = row_float(row, "power_db", ingest::MISSING_POWER_DB);
  in.avg_power_db = row_float(row, "avg_power_db", in.power_db);
  in.peak_power_db = row_float(row, "peak_power_db", in.power_db);
  in.min_power_db = row_float(row, "min_power_db", in.power_db);
  in.power_step_db = metrics.power_step_db;
  in.hits = std::max<std::int64_t>(1, row_int(row, "hits", 1));
  in.receiving = metrics.reception.state == ingest::RECEPTION_RECEIVING;
  std::string_view tag = row_text(row, "match_tag");
  if (!tag.empty()) in.match_tag = tag;
  std::string_view node = row_text(row, "node_id");
  if (!node.empty()) in.node_id = node;
  in.snr_db = row_float(row, "snr_db", 0.0);
  in.bandwidth_khz = row_float(row, "bandwidth_khz", 25.0);
  in.pass_duration_sec = metrics.reception.pass_duration_sec;
  in.age_sec = metrics.reception.age_sec;
  // Read without a numeric fallback, so that an absent coordinate stays distinct from a real 0.0
  // on the equator or the prime meridian.
  auto lat = row_float(row, "lat", std::optional<double>());
  auto lon = row_float(row, "lon", std::optional<double>());
  in.has_gps = lat.has_value() && lon.has_value();
  in.alt = row_float(row, "alt", std::optional<double>());
  in.freq_mhz = row_float(row, "freq_mhz", 0.0);
  return in;
}

// Mirrors the stored-row overload with the same fallbacks, but takes the reception figures from
// the row's keys instead of from a metrics object. A change to a fallback belongs in both
// overloads.
RowStatsInput row_stats_input(const Json& row) {
  RowStatsInput in;
  in.power_db = json_float(row, "power_db").value_or(ingest::MISSING_POWER_DB);
  in.avg_power_db = json_float(row, "avg_power_db").value_or(in.power_db);
  in.peak_power_db = json_float(row, "peak_power_db").value_or(in.power_db);
  in.min_power_db = json_float(row, "min_power_db").value_or(in.power_db);
  auto step = json_float(row, "power_step_db");
  // A given step wins; otherwise it is derived. Power -60 after -64 gives +4, and with no previous
  // power the row is compared with itself and gives 0, which counts as steady.
  in.power_step_db =
      step ? *step : in.power_db - json_float(row, "prev_power_db").value_or(in.power_db);
  in.hits = std::max<std::int64_t>(1, safe_int(json_field(row, "hits")).value_or(1));
  in.receiving = json_text(row, "reception_state") == ingest::RECEPTION_RECEIVING;
  std::string_view tag = json_text(row, "match_tag");
  if (!tag.empty()) in.match_tag = tag;
  std::string_view node = json_text(row, "node_id");
  if (!node.empty()) in.node_id = node;
  in.snr_db = json_float(row, "snr_db").value_or(0.0);
  in.bandwidth_khz = json_float(row, "bandwidth_khz").value_or(25.0);
  in.pass_duration_sec = json_float(row, "pass_duration_sec").value_or(0.0);
  in.age_sec = json_float(row, "age_sec").value_or(0.0);
  // Presence is tested by null alone, whatever the type of the value, while the altitude below
  // goes through the numeric reader.
  in.has_gps = !json_field(row, "lat").is_null() && !json_field(row, "lon").is_null();
  in.alt = json_float(row, "alt");
  in.freq_mhz = json_float(row, "freq_mhz").value_or(0.0);
  return in;
}

RowStatsAccumulator::RowStatsAccumulator(std::string label) : label_(std::move(label)) {}

void RowStatsAccumulator::add(const RowStatsInput& r) {
  const double p = r.power_db;
  // Clamped again because a RowStatsInput can also be filled by hand, without passing through the
  // readers above.
  const std::int64_t h = std::max<std::int64_t>(1, r.hits);
  ++count_;
  // Each row lands in exactly one of the two counters, so receiving and passed add up to the
  // count.
  if (r.receiving) {
    ++receiving_;
  } else {
    ++passed_;
  }
  total_hits_ += h;
  // The lookup by view builds no string for a tag already seen. A new tag is copied into the set,
  // so the set does not depend on the row's lifetime.
  if (!tags_.contains(r.match_tag)) tags_.emplace(r.match_tag);
  if (!nodes_.contains(r.node_id)) nodes_.emplace(r.node_id);

  sum_power_ += p;
  sum_running_ += r.avg_power_db;
  // Negative when the row is below its peak: power -70 with peak -62 adds -8.
  sum_drop_ += p - r.peak_power_db;
  sum_step_ += r.power_step_db;
  max_peak_ = std::max(max_peak_, r.peak_power_db);
  min_min_ = std::min(min_min_, r.min_power_db);
  // Both comparisons are strict, so a step of exactly plus or minus TREND_EPSILON is steady.
  if (r.power_step_db > TREND_EPSILON) {
    ++rising_;
    max_rise_ = std::max(max_rise_, r.power_step_db);
  } else if (r.power_step_db < -TREND_EPSILON) {
    ++lowering_;
    max_lower_ = std::min(max_lower_, r.power_step_db);
  } else {
    ++steady_;
  }
  sum_snr_ += r.snr_db;
  sum_bw_ += r.bandwidth_khz;
  sum_pass_ += r.pass_duration_sec;
  sum_age_ += r.age_sec;
  if (r.has_gps) {
    ++gps_rows_;
    if (r.alt) {
      alt_sum_ += *r.alt;
      ++alt_count_;
    }
  }
  // Pairs compare by peak first and by hits only on equal peaks. After (-50, 3) a row with (-50,
  // 7) takes over, while a second (-50, 7) does not, so the earliest row keeps a full tie.
  if (std::pair(r.peak_power_db, h) > std::pair(dominant_peak_, dominant_hits_)) {
    dominant_peak_ = r.peak_power_db;
    dominant_hits_ = h;
    dominant_freq_ = r.freq_mhz;
  }

  // Reservoir sample: the first MAX_MEDIAN_SAMPLE powers, then each later row replaces a
  // uniformly drawn slot with probability MAX_MEDIAN_SAMPLE / count.
  if (sample_.size() < MAX_MEDIAN_SAMPLE) {
    sample_.push_back(p);
  } else {
    // The count already includes this row, and both bounds are inclusive. Row 2049 draws from 0 to
    // 2048, and only 2048 leaves the sample as it is.
    std::uniform_int_distribution<std::int64_t> pick(0, count_ - 1);
    std::int64_t j = pick(rng_);
    if (j < static_cast<std::int64_t>(MAX_MEDIAN_SAMPLE)) sample_[static_cast<std::size_t>(j)] = p;
  }
}

Json RowStatsAccumulator::result() const {
  const bool any = count_ > 0;
  const double c = static_cast<double>(count_);
  // The test for rows also guards the division, so an empty accumulator never computes 0 / 0.
  auto mean = [&](double sum, int nd) { return rounded_or_null(any, any ? sum / c : 0.0, nd); };

  Json median = nullptr;
  if (!sample_.empty()) {
    // nth_element reorders its range, so it works on a copy; the sample stays untouched and more
    // rows can be added after a call.
    std::vector<double> s = sample_;
    std::size_t mid = s.size() / 2;
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(mid), s.end());
    double m = s[mid];
    if (s.size() % 2 == 0) {
      // After nth_element everything left of mid is no greater than s[mid], so the largest value
      // there is the other middle one. For -80, -60, -70, -50 mid is 2, m is -60 and lower is -70,
      // giving -65.
      double lower = *std::max_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(mid));
      m = (lower + m) / 2.0;
    }
    median = round_to(m, 2);
  }

  Json out;
  out["label"] = label_;
  out["count"] = count_;
  out["receiving_count"] = receiving_;
  out["passed_count"] = passed_;
  out["total_hits"] = total_hits_;
  out["unique_tags"] = tags_.size();
  out["unique_nodes"] = nodes_.size();
  out["avg_power_db"] = mean(sum_power_, 2);
  out["avg_running_power_db"] = mean(sum_running_, 2);
  out["median_power_db"] = median;
  out["peak_power_db"] = rounded_or_null(any, max_peak_, 2);
  out["min_power_db"] = rounded_or_null(any, min_min_, 2);
  out["avg_drop_from_peak_db"] = mean(sum_drop_, 2);
  out["avg_power_step_db"] = mean(sum_step_, 2);
  // With rows but none rising this is 0, not null, since the field starts at 0; the same holds for
  // max_lower_db.
  out["max_rise_db"] = rounded_or_null(any, max_rise_, 2);
  out["max_lower_db"] = rounded_or_null(any, max_lower_, 2);
  out["rising_count"] = rising_;
  out["lowering_count"] = lowering_;
  out["steady_count"] = steady_;
  out["avg_snr_db"] = mean(sum_snr_, 2);
  out["avg_bw_khz"] = mean(sum_bw_, 2);
  out["avg_pass_duration_sec"] = mean(sum_pass_, 1);
  out["avg_age_sec"] = mean(sum_age_, 1);
  out["dominant_freq_mhz"] = rounded_or_null(any, dominant_freq_, 4);
  // A share, so it is 0.0 rather than null without rows; 3 GPS rows out of 8 give 37.5.
  out["gps_pct"] = any ? round_to(100.0 * static_cast<double>(gps_rows_) / c, 1) : 0.0;
  // Divides by the rows that had an altitude, not by the GPS rows, and is null when there were
  // none.
  out["avg_alt_m"] = rounded_or_null(
      alt_count_ > 0, alt_count_ > 0 ? alt_sum_ / static_cast<double>(alt_count_) : 0.0, 1);
  return out;
}

}  // namespace quellor::analytics
