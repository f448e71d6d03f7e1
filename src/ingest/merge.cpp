/*
 * Folds detections into records_, using index_ to map a node id and bucket to a position in that
 * vector. Records are only appended, so the stored positions stay valid while the vector grows.
 * All add() calls must come before seal(), because afterwards a known signal would no longer be
 * found and would get a second record.
 */
#include "ingest/merge.hpp"

#include <algorithm>

#include "common/rounding.hpp"
#include "common/constants.hpp"

namespace quellor::ingest {

// Weights each power by its hits: -50 with 1 hit and -40 with 3 give -170 / 4 = -42.5. The lower
// bound of 1 avoids dividing by zero.
double MergedRecord::batch_avg() const { return round_to(power_sum / std::max(1.0, hits_sum), 2); }

// Swapping with an empty map releases the bucket array too, which clear() need not do.
void MergedBatch::seal() { decltype(index_)().swap(index_); }

void MergedBatch::add(NormalizedRecord&& d) {
  auto key = std::make_pair(d.node_id.str(), d.freq_bucket);
  auto it = index_.find(key);
  if (it == index_.end()) {
    index_.emplace(std::move(key), records_.size());
    MergedRecord m;
    m.power_sum = d.power_db * static_cast<double>(d.hits);
    m.hits_sum = static_cast<double>(d.hits);
    m.rec = std::move(d);
    records_.push_back(std::move(m));
    return;
  }
  MergedRecord& m = records_[it->second];
  NormalizedRecord& r = m.rec;
  m.power_sum += d.power_db * static_cast<double>(d.hits);
  m.hits_sum += static_cast<double>(d.hits);
  // Compares before adding so that the sum cannot overflow.
  r.hits = (r.hits > MAX_SAFE_BIGINT - d.hits) ? MAX_SAFE_BIGINT : r.hits + d.hits;
  // Must run before power_db is replaced. Powers -50, -40, -45 end with previous -40 and latest
  // -45.
  r.prev_power_db = r.power_db;
  r.power_db = d.power_db;
  r.peak_power_db = std::max(r.peak_power_db, d.peak_power_db);
  r.min_power_db = std::min(r.min_power_db, d.min_power_db);
  r.snr_db = d.snr_db;
  r.bandwidth_khz = d.bandwidth_khz;
  r.match_tag = std::move(d.match_tag);
  r.status = std::move(d.status);
  if (!d.match_ref.empty()) r.match_ref = std::move(d.match_ref);
  if (!d.signal_type.empty()) r.signal_type = std::move(d.signal_type);
  if (!d.rf_diag.empty()) r.rf_diag = std::move(d.rf_diag);
  if (d.match_sim != 0.0) r.match_sim = d.match_sim;
  if (d.lat) r.lat = d.lat;
  if (d.lon) r.lon = d.lon;
  // Epoch and text change together; on a tie the earlier detection's text stays.
  if (d.last_seen_epoch > r.last_seen_epoch) {
    r.last_seen_epoch = d.last_seen_epoch;
    r.last_seen = std::move(d.last_seen);
  }
  if (d.first_seen_epoch < r.first_seen_epoch) {
    r.first_seen_epoch = d.first_seen_epoch;
    r.first_seen = std::move(d.first_seen);
  }
  r.last_pass = std::max(r.last_pass, d.last_pass);
  r.faded_pass = std::max(r.faded_pass, d.faded_pass);
}

}  // namespace quellor::ingest
