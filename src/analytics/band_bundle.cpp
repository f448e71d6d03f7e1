// Band bundles: band, sub-band and tag summaries of one scope.
#include "analytics/band_bundle.hpp"

#include <algorithm>
#include <utility>

#include "common/constants.hpp"
#include "common/rounding.hpp"
#include "ingest/bands.hpp"

namespace quellor::analytics {
namespace {

// The position here is the band's index throughout: bands_ is built in this order, and add relies
// on 0, 1 and 2 for its tag counters.
constexpr std::array<std::string_view, 3> kBandLabels = {BAND_1_1000, BAND_1000_2000,
                                                         BAND_2000_6000};
// Output keys, matched to kBandLabels by position; reordering one array without the other would
// file figures under the wrong band.
constexpr std::array<std::string_view, 3> kBandKeys = {"1_1000", "1000_2000", "2000_6000"};

// A sub-band with its parent band's label. The pointer refers into ingest's tables and owns
// nothing.
struct SubBandEntry {
  const ingest::SubBand* sub;
  std::string_view band;
};

// Joins the three tables in order of frequency band. Their sizes must add up to exactly 10: more
// would write past the array, fewer would leave null pointers that subband_labels dereferences.
std::array<SubBandEntry, 10> subband_chain() {
  std::array<SubBandEntry, 10> out{};
  std::size_t i = 0;
  for (const auto& s : ingest::SUBBANDS_1_1000) out[i++] = {&s, BAND_1_1000};
  for (const auto& s : ingest::SUBBANDS_1000_2000) out[i++] = {&s, BAND_1000_2000};
  for (const auto& s : ingest::SUBBANDS_2000_6000) out[i++] = {&s, BAND_2000_6000};
  return out;
}

// Built on first use and then shared, so lookups, labels and output see the same order.
const std::array<SubBandEntry, 10>& chain() {
  static const std::array<SubBandEntry, 10> c = subband_chain();
  return c;
}

int band_index(std::string_view band) {
  for (std::size_t i = 0; i < kBandLabels.size(); ++i) {
    if (band == kBandLabels[i]) return static_cast<int>(i);
  }
  return -1;
}

// The result is also the index into subbands_. Labels are compared exactly, and -1 means that no
// sub-band has this one.
int subband_index(std::string_view subband) {
  for (std::size_t i = 0; i < chain().size(); ++i) {
    if (subband == chain()[i].sub->label) return static_cast<int>(i);
  }
  return -1;
}

// a[key] - b[key] rounded to 2 decimals; null when either is null.
Json rounded_delta(const Json& a, const Json& b, const char* key) {
  // The subscript on a const object does not add a missing key, so both summaries must contain it,
  // if only as null.
  const Json& x = a[key];
  const Json& y = b[key];
  if (!x.is_number() || !y.is_number()) return nullptr;
  return round_to(x.get<double>() - y.get<double>(), 2);
}

// Counts have no null case here: a value that is not a number makes get throw.
std::int64_t count_delta(const Json& a, const Json& b, const char* key) {
  return a[key].get<std::int64_t>() - b[key].get<std::int64_t>();
}

// Expands to one accumulator per label, each constructed directly from its label, so element i
// belongs to label i.
template <std::size_t N, std::size_t... I>
std::array<RowStatsAccumulator, N> make_accumulators(const std::array<std::string_view, N>& labels,
                                                     std::index_sequence<I...>) {
  return {RowStatsAccumulator(std::string(labels[I]))...};
}

std::array<std::string_view, 10> subband_labels() {
  std::array<std::string_view, 10> out{};
  for (std::size_t i = 0; i < chain().size(); ++i) out[i] = chain()[i].sub->label;
  return out;
}

}  // namespace

BandBundleAccumulator::BandBundleAccumulator(std::string scope_name)
    : bands_(make_accumulators(kBandLabels, std::make_index_sequence<3>())),
      all_(std::move(scope_name)),
      subbands_(make_accumulators(subband_labels(), std::make_index_sequence<10>())) {}

// The scope total and the tag record take in each row, even one whose band or sub-band is unknown.
// Such a row raises a tag's count_all but none of its three band counts, so those can sum to less.
void BandBundleAccumulator::add(const RowStatsInput& row, std::string_view band,
                                std::string_view subband) {
  all_.add(row);
  const int b = band_index(band);
  if (b >= 0) bands_[static_cast<std::size_t>(b)].add(row);
  const int s = subband_index(subband);
  if (s >= 0) subbands_[static_cast<std::size_t>(s)].add(row);

  auto it = tags_.find(row.match_tag);
  // The tag text is copied into a key only when the tag is new.
  if (it == tags_.end()) it = tags_.emplace(std::string(row.match_tag), TagRecord{}).first;
  TagRecord& t = it->second;
  ++t.count_all;
  // A row counts for at least one hit: rows with 0 and 4 hits add 5.
  t.hits_all += std::max<std::int64_t>(1, row.hits);
  if (b == 0) ++t.count_1_1000;
  if (b == 1) ++t.count_1000_2000;
  if (b == 2) ++t.count_2000_6000;
  if (row.receiving) {
    ++t.receiving;
  } else {
    ++t.passed;
  }
  t.power_sum += row.power_db;
  t.peak = std::max(t.peak, row.peak_power_db);
}

Json BandBundleAccumulator::result() const {
  Json bands = Json::object();
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    bands[std::string(kBandKeys[i])] = bands_[i].result();
  }
  bands["all"] = all_.result();

  // Both refer into bands, so the deltas must be computed after the last key is added and before
  // bands is moved into the result.
  const Json& lo = bands["1_1000"];
  const Json& hi = bands["1000_2000"];
  // Second band minus first; the third takes no part. With 12 signals in 1000_2000 and 30 in
  // 1_1000, count_delta is -18.
  Json delta;
  delta["count_delta"] = count_delta(hi, lo, "count");
  delta["hits_delta"] = count_delta(hi, lo, "total_hits");
  delta["receiving_delta"] = count_delta(hi, lo, "receiving_count");
  delta["passed_delta"] = count_delta(hi, lo, "passed_count");
  delta["avg_power_delta_db"] = rounded_delta(hi, lo, "avg_power_db");
  delta["peak_power_delta_db"] = rounded_delta(hi, lo, "peak_power_db");
  delta["avg_snr_delta_db"] = rounded_delta(hi, lo, "avg_snr_db");
  delta["avg_bw_delta_khz"] = rounded_delta(hi, lo, "avg_bw_khz");
  delta["gps_pct_delta"] = rounded_delta(hi, lo, "gps_pct");

  Json chain_out = Json::array();
  // Sub-bands without rows are listed too, so the chain keeps its length and order.
  for (std::size_t i = 0; i < subbands_.size(); ++i) {
    Json rec = subbands_[i].result();
    rec["band"] = std::string(chain()[i].band);
    rec["lo_mhz"] = chain()[i].sub->low_mhz;
    rec["hi_mhz"] = chain()[i].sub->high_mhz;
    chain_out.push_back(std::move(rec));
  }

  Json tags = Json::array();
  // The average is over rows, not weighted by hits: powers of -40 and -45 give -42.5 however often
  // each was hit.
  for (const auto& [tag, t] : tags_) {
    tags.push_back(Json{
        {"match_tag", tag},
        {"count_1_1000", t.count_1_1000},
        {"count_1000_2000", t.count_1000_2000},
        {"count_2000_6000", t.count_2000_6000},
        {"receiving_count", t.receiving},
        {"passed_count", t.passed},
        {"count_all", t.count_all},
        {"hits_all", t.hits_all},
        {"avg_power_db",
         round_to(t.power_sum / static_cast<double>(std::max<std::int64_t>(1, t.count_all)), 2)},
        {"peak_power_db", round_to(t.peak, 2)},
    });
  }

  Json out;
  out["bands"] = std::move(bands);
  out["delta_1_to_2"] = std::move(delta);
  out["subband_chain"] = std::move(chain_out);
  out["tag_comparison"] = std::move(tags);
  return out;
}

// Subtracts p from r, so a positive figure means r is higher: averages of -50 and -62.5 dB give
// 12.5. A measurement that is null on either side stays null, while the counts must be present in
// both.
Json receiving_vs_passed_delta(const Json& r, const Json& p) {
  Json d;
  d["count_delta"] = count_delta(r, p, "count");
  d["hits_delta"] = count_delta(r, p, "total_hits");
  d["avg_power_delta_db"] = rounded_delta(r, p, "avg_power_db");
  d["avg_running_power_delta_db"] = rounded_delta(r, p, "avg_running_power_db");
  d["peak_power_delta_db"] = rounded_delta(r, p, "peak_power_db");
  d["avg_drop_from_peak_delta_db"] = rounded_delta(r, p, "avg_drop_from_peak_db");
  d["avg_power_step_delta_db"] = rounded_delta(r, p, "avg_power_step_db");
  d["rising_delta"] = count_delta(r, p, "rising_count");
  d["lowering_delta"] = count_delta(r, p, "lowering_count");
  d["avg_snr_delta_db"] = rounded_delta(r, p, "avg_snr_db");
  d["avg_pass_duration_delta_sec"] = rounded_delta(r, p, "avg_pass_duration_sec");
  return d;
}

}  // namespace quellor::analytics
