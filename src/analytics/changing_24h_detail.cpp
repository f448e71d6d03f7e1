// Ranking of the most-changing entries and the refinement of a node's shortlist: the moments at
// which each signal first reached its extremes and its first and last powers, read per batch of
// buckets with one grouped query.
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "analytics/changing_24h_parts.hpp"
#include "storage/row_readers.hpp"

namespace quellor::analytics::changing {

std::array<double, 4> rank_tuple(const std::string& sort_by, double swing, double total,
                                 double max_abs, double events, double freq) {
  // Higher sorts first; the frequency, ascending, is negated.
  if (sort_by == "total_abs_delta_db") return {total, swing, max_abs, -freq};
  if (sort_by == "max_abs_delta_db") return {max_abs, swing, total, -freq};
  if (sort_by == "change_events") return {events, swing, total, -freq};
  return {swing, total, events, -freq};
}

void rank_entries(std::vector<Entry>& entries, const std::string& sort_by) {
  auto tuple = [&](const Entry& e) {
    return rank_tuple(sort_by, e.swing(), e.total_abs_delta_db, e.max_abs_delta_db,
                      static_cast<double>(e.change_events), e.freq_mhz);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return tuple(a) > tuple(b); });
}

namespace {

// The grouped detail query for `n` buckets. The thresholds of each bucket travel as one row of
// a derived table, joined to the node's change rows of the window through the
// (node_id, freq_bucket, recorded_epoch) index.
std::string detail_sql(std::size_t n) {
  std::string t = "SELECT ? AS b, ? AS lo, ? AS hi, ? AS f, ? AS l";
  for (std::size_t i = 1; i < n; ++i) t += " UNION ALL SELECT ?, ?, ?, ?, ?";
  return "SELECT t.b, "
         "MIN(CASE WHEN (CASE WHEN e.prev_power_db < e.power_db THEN e.prev_power_db "
         "ELSE e.power_db END) <= t.lo THEN e.recorded_epoch END), "
         "MIN(CASE WHEN (CASE WHEN e.prev_power_db > e.power_db THEN e.prev_power_db "
         "ELSE e.power_db END) >= t.hi THEN e.recorded_epoch END), "
         "MAX(CASE WHEN e.recorded_epoch <= t.f THEN e.prev_power_db END), "
         "MAX(CASE WHEN e.recorded_epoch >= t.l THEN e.power_db END), "
         "MAX(CASE WHEN e.recorded_epoch >= t.l THEN e.delta_db END), "
         "MAX(CASE WHEN e.recorded_epoch >= t.l THEN e.match_tag END) "
         "FROM (" +
         t +
         ") t JOIN signal_change_events e ON e.node_id = ? AND e.freq_bucket = t.b "
         "AND e.recorded_epoch >= ? AND e.recorded_epoch < ? GROUP BY t.b";
}

}  // namespace

void refine_shortlist(storage::Connection& conn, const GoneWindow& w, const std::string& node_id,
                      std::vector<Entry*>& shortlist) {
  for (std::size_t at = 0; at < shortlist.size(); at += kChangingDetailBatch) {
    const std::size_t n = std::min(kChangingDetailBatch, shortlist.size() - at);
    std::map<std::int64_t, Entry*> by_bucket;
    storage::Params params;
    params.reserve(n * 5 + 3);
    for (std::size_t i = 0; i < n; ++i) {
      Entry* e = shortlist[at + i];
      by_bucket[e->freq_bucket] = e;
      params.emplace_back(e->freq_bucket);
      params.emplace_back(e->min_power_db + 0.005);
      params.emplace_back(e->max_power_db - 0.005);
      params.emplace_back(e->first_change_ep + 0.0005);
      params.emplace_back(e->last_change_ep - 0.0005);
    }
    params.emplace_back(node_id);
    params.emplace_back(w.start_epoch);
    params.emplace_back(w.end_epoch);
    conn.for_each_chunk(detail_sql(n), params, 0, [&](std::vector<storage::Row>& rows) {
      for (const auto& r : rows) {
        auto it = by_bucket.find(value_int(&r[0], 0));
        if (it == by_bucket.end()) continue;
        Entry& e = *it->second;
        if (auto v = value_float(&r[1], std::nullopt)) e.min_power_ep = *v;
        if (auto v = value_float(&r[2], std::nullopt)) e.max_power_ep = *v;
        if (auto v = value_float(&r[3], std::nullopt)) e.start_power_db = *v;
        if (auto v = value_float(&r[4], std::nullopt)) e.latest_power_db = *v;
        if (auto v = value_float(&r[5], std::nullopt)) e.last_step_db = *v;
        if (r[6].is_text() && !r[6].text().empty()) e.match_tag = r[6].text();
      }
    });
  }
}

}  // namespace quellor::analytics::changing
