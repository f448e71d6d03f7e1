// Ranking of the most-changing entries and the refinement of a node's shortlist: the moments at
// which each signal first reached its extremes and its first and last powers, read per batch of
// buckets with one grouped query over only the hours that hold them.
#include <algorithm>
#include <array>
#include <cmath>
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

// What one row of the detail query's derived table asks of a bucket's change rows inside its
// epoch range [a, z).
enum Probe : std::int64_t { kLowAt = 0, kHighAt = 1, kFirst = 2, kLast = 3 };

// The grouped detail query for `n` probe rows. Each probe travels as one row of a derived table
// (bucket, probe kind, epoch range, threshold), joined to the node's change rows through the
// (node_id, freq_bucket, recorded_epoch) index, so only the rows of the probed ranges are read.
std::string detail_sql(std::size_t n) {
  std::string t = "SELECT ? AS b, ? AS k, ? AS a, ? AS z, ? AS v";
  for (std::size_t i = 1; i < n; ++i) t += " UNION ALL SELECT ?, ?, ?, ?, ?";
  return "SELECT t.b, "
         "MIN(CASE WHEN t.k = 0 AND (CASE WHEN e.prev_power_db < e.power_db THEN e.prev_power_db "
         "ELSE e.power_db END) <= t.v THEN e.recorded_epoch END), "
         "MIN(CASE WHEN t.k = 1 AND (CASE WHEN e.prev_power_db > e.power_db THEN e.prev_power_db "
         "ELSE e.power_db END) >= t.v THEN e.recorded_epoch END), "
         "MAX(CASE WHEN t.k = 2 THEN e.prev_power_db END), "
         "MAX(CASE WHEN t.k = 3 THEN e.power_db END), "
         "MAX(CASE WHEN t.k = 3 THEN e.delta_db END), "
         "MAX(CASE WHEN t.k = 3 THEN e.match_tag END) "
         "FROM (" +
         t +
         ") t JOIN signal_change_events e ON e.node_id = ? AND e.freq_bucket = t.b "
         "AND e.recorded_epoch >= t.a AND e.recorded_epoch < t.z GROUP BY t.b";
}

// The first hour cell whose extreme reaches `threshold` (low: at or below; high: at or above).
const HourCell* first_hour_reaching(const Entry& e, double threshold, bool low) {
  for (const auto& cell : e.hours) {
    const auto& v = low ? cell.low : cell.high;
    if (v && (low ? *v <= threshold : *v >= threshold)) return &cell;
  }
  return nullptr;
}

void add_probe(storage::Params& params, std::int64_t bucket, Probe kind, double from, double to,
               double threshold) {
  params.emplace_back(bucket);
  params.emplace_back(static_cast<std::int64_t>(kind));
  params.emplace_back(from);
  params.emplace_back(to);
  params.emplace_back(threshold);
}

// The probes of one entry. The moments of the extremes are the first rows reaching them, which
// lie in the first hour whose cell reaches them (the cells hold the same per-hour extremes); the
// first and last powers lie within half a millisecond of the first and last change moments.
// Returns the number of probes added.
std::size_t add_probes(storage::Params& params, const GoneWindow& w, const Entry& e) {
  std::size_t added = 0;
  const double lo = e.min_power_db + 0.005;
  const double hi = e.max_power_db - 0.005;
  if (const HourCell* c = first_hour_reaching(e, lo, true)) {
    add_probe(params, e.freq_bucket, kLowAt, hour_start(w, c->hour), hour_end(w, c->hour), lo);
    ++added;
  }
  if (const HourCell* c = first_hour_reaching(e, hi, false)) {
    add_probe(params, e.freq_bucket, kHighAt, hour_start(w, c->hour), hour_end(w, c->hour), hi);
    ++added;
  }
  // The first-power range is closed at its upper bound, hence the next representable epoch.
  const double first_to = std::nextafter(e.first_change_ep + 0.0005, HUGE_VAL);
  add_probe(params, e.freq_bucket, kFirst, w.start_epoch, std::min(first_to, w.end_epoch), 0.0);
  add_probe(params, e.freq_bucket, kLast, std::max(w.start_epoch, e.last_change_ep - 0.0005),
            w.end_epoch, 0.0);
  return added + 2;
}

}  // namespace

void refine_shortlist(storage::Connection& conn, const GoneWindow& w, const std::string& node_id,
                      std::vector<Entry*>& shortlist) {
  for (std::size_t at = 0; at < shortlist.size(); at += kChangingDetailBatch) {
    const std::size_t n = std::min(kChangingDetailBatch, shortlist.size() - at);
    std::map<std::int64_t, Entry*> by_bucket;
    storage::Params params;
    params.reserve(n * 4 * 5 + 1);
    std::size_t probes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Entry* e = shortlist[at + i];
      by_bucket[e->freq_bucket] = e;
      probes += add_probes(params, w, *e);
    }
    params.emplace_back(node_id);
    conn.for_each_chunk(detail_sql(probes), params, 0, [&](std::vector<storage::Row>& rows) {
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
