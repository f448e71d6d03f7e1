/*
 * Tracks, per node and frequency bucket, whether the latest event is a disappearance, in a cache
 * filled from the database, and queues new event rows. logged_missing() fills the cache for one
 * signal and prefetch() for many; add() overwrites the entry, so later lookups see queued events
 * too.
 */
#include "ingest/presence_log.hpp"

#include <algorithm>
#include <cassert>

#include "ingest/ingest_sql.hpp"

namespace quellor::ingest {

bool PresenceLog::logged_missing(const std::string& node_id, std::int64_t bucket) {
  auto key = std::make_pair(node_id, bucket);
  auto it = missing_.find(key);
  if (it != missing_.end()) return it->second;
  auto res = conn_.execute(sql::kLatestPresenceEvent, {node_id, bucket});
  const bool missing =
      !res.rows.empty() && res.rows[0][0].is_text() && res.rows[0][0].text() == kDisappeared;
  missing_.emplace(std::move(key), missing);
  return missing;
}

void PresenceLog::prefetch(const std::string& node_id, const std::vector<std::int64_t>& buckets) {
  std::vector<std::int64_t> todo;
  for (std::int64_t b : buckets) {
    // Cached signals are skipped: their entry may come from add(), and an older stored event would
    // overwrite it.
    if (!missing_.count(std::make_pair(node_id, b))) todo.push_back(b);
  }
  for (std::size_t start = 0; start < todo.size(); start += sql::kInListChunk) {
    const std::size_t n = std::min(sql::kInListChunk, todo.size() - start);
    const std::size_t padded = sql::padded_in_size(n);
    storage::Params params{node_id};
    for (std::size_t i = 0; i < padded; ++i) params.emplace_back(todo[start + (i < n ? i : 0)]);
    // A signal without events yields no row, so false is cached first and the rows overwrite it.
    for (std::size_t i = 0; i < n; ++i) missing_[std::make_pair(node_id, todo[start + i])] = false;
    for (const auto& row : conn_.execute(sql::latest_presence_events(padded), params).rows) {
      const auto bucket = row[0].as_int();
      if (!bucket) continue;
      missing_[std::make_pair(node_id, *bucket)] =
          row[1].is_text() && row[1].text() == kDisappeared;
    }
  }
}

void PresenceLog::add(storage::Params row) {
  // Columns: node_id, freq_mhz, freq_bucket, band, subband, match_tag, event_type, ...
  assert(row.size() > 6 && row[0].is_text() && row[6].is_text());
  const auto bucket = row[2].as_int();
  assert(bucket.has_value());
  const bool disappeared = row[6].text() == kDisappeared;
  missing_[std::make_pair(row[0].text(), bucket.value_or(0))] = disappeared;
  (disappeared ? disappeared_ : returned_) += 1;
  rows_.push_back(std::move(row));
}

}  // namespace quellor::ingest
