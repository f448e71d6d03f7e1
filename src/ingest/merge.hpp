// Folding the detections of one batch into one merged record per signal (node id, bucket), in
// the order in which each signal first occurs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ingest/normalize.hpp"

namespace quellor::ingest {

struct MergedRecord {
  NormalizedRecord rec;
  double power_sum = 0.0;  // power x hits summed over the merged detections
  // The hits summed as a double: `rec.hits` saturates at MAX_SAFE_BIGINT, the power sum does
  // not, so the average divides by this uncapped sum to stay within the detections' range.
  double hits_sum = 0.0;

  // power sum / hits sum (at least 1), rounded to 2 decimals.
  double batch_avg() const;
};

class MergedBatch {
 public:
  // Adds one normalized detection: a new signal appends a record, a known one is merged into
  // its record (latest power, summed hits, widened peak/minimum, later last-seen, ...).
  void add(NormalizedRecord&& d);
  // Ends adding: frees the lookup index.
  void seal();
  const std::vector<MergedRecord>& records() const { return records_; }
  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::int64_t>& k) const noexcept {
      return std::hash<std::string>()(k.first) * 31u ^ std::hash<std::int64_t>()(k.second);
    }
  };
  std::vector<MergedRecord> records_;
  std::unordered_map<std::pair<std::string, std::int64_t>, std::size_t, KeyHash> index_;
};

}  // namespace quellor::ingest
