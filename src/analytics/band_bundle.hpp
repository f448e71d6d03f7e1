// BandBundleAccumulator: one scope's rows summarised band against band (1-1000 MHz against
// 1000-2000 MHz), along the chain of the ten sub-bands, and per match tag by band. Constant
// memory per scope apart from one small record per distinct tag.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "analytics/row_stats.hpp"
#include "common/json.hpp"

namespace quellor::analytics {

class BandBundleAccumulator {
 public:
  explicit BandBundleAccumulator(std::string scope_name);

  // Adds one row read with the row statistics fallbacks. `band` and `subband` are the stored
  // labels: an empty or unknown band counts in the scope only, a sub-band outside the ten
  // ("<1 MHz", ">6000 MHz", "") in no sub-band.
  void add(const RowStatsInput& row, std::string_view band, std::string_view subband);

  // The scope's statistics so far (the `all` record's accumulator).
  const RowStatsAccumulator& all() const { return all_; }

  // {bands: {1_1000, 1000_2000, 2000_6000, all}, delta_1_to_2, subband_chain, tag_comparison}.
  Json result() const;

 private:
  struct TagRecord {
    std::int64_t count_1_1000 = 0;
    std::int64_t count_1000_2000 = 0;
    std::int64_t count_2000_6000 = 0;
    std::int64_t receiving = 0;
    std::int64_t passed = 0;
    std::int64_t count_all = 0;
    std::int64_t hits_all = 0;
    double power_sum = 0.0;
    double peak = -1e9;
  };

  std::array<RowStatsAccumulator, 3> bands_;
  RowStatsAccumulator all_;
  std::array<RowStatsAccumulator, 10> subbands_;
  std::map<std::string, TagRecord, std::less<>> tags_;
};

// Receiving minus passed, from two row statistics records: count, hits, rising and lowering
// deltas as plain differences; mean, running mean, peak, drop, step, SNR and pass-duration
// deltas rounded to 2 decimals, null when either side is null. Pure.
Json receiving_vs_passed_delta(const Json& receiving, const Json& passed);

}  // namespace quellor::analytics
