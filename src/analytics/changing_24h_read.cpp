// The database reads of the most-changing view: known nodes, the hourly event rollup, the
// snapshot archive fallback and the current-row fallback.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "analytics/changing_24h_parts.hpp"
#include "common/rounding.hpp"
#include "storage/row_readers.hpp"

namespace quellor::analytics::changing {
namespace {

// Fills one shared Gathered from three kinds of rows: change events, archived snapshots and
// current signal rows. The event rollup merges 24 hourly queries per (node, bucket) key and then
// emits entries, while the two fallbacks emit an entry straight from a row. Each reader records
// its keys in g.keys and the fallbacks skip keys found there, so the reader that runs first wins a
// signal. The rollup must precede the fallbacks, because it assigns whole node-hour arrays to
// which they add. A missing power reads as the constant below, so absent values yield a zero
// range.
constexpr double kMissingPowerDb = -85.0;

// Null gives an empty string, which the callers then replace with their own default; a numeric id
// or tag becomes its decimal text.
std::string text_of(const storage::Value& v) {
  if (v.is_text()) return v.text();
  if (v.is_null()) return {};
  if (v.is_int()) return std::to_string(v.int_value());
  return std::to_string(v.double_value());
}

// Null and empty ids share one name, so separate SQL groups can fold into the same key; the rollup
// therefore accumulates rows and does not assume one per key and hour.
std::string node_of(const storage::Value& v) {
  std::string id = text_of(v);
  return id.empty() ? std::string("node-1") : id;
}

std::optional<double> opt_float(const storage::Value& v) { return value_float(&v, std::nullopt); }

// " AND node_id = ?" / " AND band = ?" as the conditions ask, with their parameters.
std::string condition_sql(const Conditions& c, storage::Params& params) {
  // Placeholders are positional: the returned text must follow those already bound in params, and
  // the node must be pushed before the band.
  std::string sql;
  if (!c.node.empty()) {
    sql += " AND node_id = ?";
    params.emplace_back(c.node);
  }
  if (!c.band.empty()) {
    sql += " AND band = ?";
    params.emplace_back(c.band);
  }
  return sql;
}

// Running sums of one key over the hourly groups.
struct Acc {
  double freq_mhz = 0.0;
  // Tells a frequency not yet read from a real 0.0, so the first value is taken whatever it is.
  bool has_freq = false;
  std::string band;
  std::string subband;
  std::string match_tag;
  std::int64_t hits = 0;
  // Changes of at least 0.05 dB; smaller ones still widen low and high but are not counted here.
  std::int64_t counted = 0;
  double sum_abs = 0.0;
  double max_abs = 0.0;
  std::int64_t rising = 0;
  std::int64_t lowering = 0;
  std::optional<double> low;
  std::optional<double> high;
  double first_ep = 0.0;
  double last_ep = 0.0;
  bool has_ep = false;
  std::vector<HourCell> hours;
};

// Carries SQL's MAX over to the merge of hours: the greatest text wins by byte order, and null
// leaves the slot alone. An empty slot loses to any non-empty text.
void keep_max(std::string& slot, const storage::Value& v) {
  if (v.is_null()) return;
  std::string t = text_of(v);
  if (t > slot) slot = std::move(t);
}

// A null never replaces a value, so an hour without powers leaves the extremes of the other hours
// intact.
void keep_min(std::optional<double>& slot, std::optional<double> v) {
  if (v && (!slot || *v < *slot)) slot = v;
}
void keep_max(std::optional<double>& slot, std::optional<double> v) {
  if (v && (!slot || *v > *slot)) slot = v;
}

}  // namespace

double Entry::swing() const { return round_to(std::max(0.0, max_power_db - min_power_db), 2); }

void NodeHour::offer_extremes(double low, double low_ep, double high, double high_ep) {
  // The comparisons are strict, so on a tie the moment offered first stays. Low and high are
  // tested separately because the first offer has to set both.
  if (!min_power_db || low < *min_power_db) {
    min_power_db = low;
    min_power_ep = low_ep;
  }
  if (!max_power_db || high > *max_power_db) {
    max_power_db = high;
    max_power_ep = high_ep;
  }
}

void read_known_nodes(storage::Connection& conn, Gathered& g) {
  // The set merges both lists, so a node that has signals but no nodes row is still known.
  for (const char* sql : {"SELECT node_id FROM nodes", "SELECT DISTINCT node_id FROM signals"}) {
    conn.for_each_chunk(sql, {}, 0, [&](std::vector<storage::Row>& rows) {
      for (const auto& r : rows) g.known_nodes.insert(node_of(r[0]));
    });
  }
}

// Entries are built only after all 24 hours are merged, since a signal's totals and extremes can
// span several hours. Node-hour records are summed alongside, straight from the same rows.
void read_event_rollup(storage::Connection& conn, const GoneWindow& w, const Conditions& c,
                       Gathered& g) {
  std::map<std::pair<std::string, std::int64_t>, Acc> accs;
  std::map<std::string, std::array<NodeHour, 24>> node_hours;

  for (int h = 0; h < 24; ++h) {
    const double from = hour_start(w, h);
    const double to = hour_end(w, h);
    storage::Params params{from, to};
    // A null prev_power_db makes the CASE comparison fail, so power_db alone serves as both low
    // and high. Counting starts at exactly 0.05 while rising and lowering need more, so a step of
    // 0.05 counts as a change with no direction. condition_sql appends to params while this string
    // is built, so the string must be complete before the query call.
    const std::string sql =
        "SELECT node_id, freq_bucket, MAX(freq_mhz), MAX(band), MAX(subband), MAX(match_tag), "
        "MAX(hits), SUM(CASE WHEN abs_delta_db >= 0.05 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN abs_delta_db >= 0.05 THEN abs_delta_db ELSE 0.0 END), "
        "MAX(CASE WHEN abs_delta_db >= 0.05 THEN abs_delta_db ELSE 0.0 END), "
        "SUM(CASE WHEN delta_db > 0.05 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN delta_db < -0.05 THEN 1 ELSE 0 END), "
        "MIN(CASE WHEN prev_power_db < power_db THEN prev_power_db ELSE power_db END), "
        "MAX(CASE WHEN prev_power_db > power_db THEN prev_power_db ELSE power_db END), "
        "MIN(recorded_epoch), MAX(recorded_epoch) FROM signal_change_events "
        "WHERE recorded_epoch >= ? AND recorded_epoch < ?" +
        condition_sql(c, params) + " GROUP BY node_id, freq_bucket";
    conn.for_each_chunk(sql, params, 0, [&](std::vector<storage::Row>& rows) {
      for (const auto& r : rows) {
        std::string node = node_of(r[0]);
        const std::int64_t bucket = value_int(&r[1], 0);
        const std::int64_t counted = value_int(&r[7], 0);
        const double sum_abs = value_float(&r[8], 0.0);
        const double max_abs = value_float(&r[9], 0.0);
        const std::int64_t rising = value_int(&r[10], 0);
        const std::int64_t lowering = value_int(&r[11], 0);
        const std::optional<double> low = opt_float(r[12]);
        const std::optional<double> high = opt_float(r[13]);
        const std::optional<double> first = opt_float(r[14]);
        const std::optional<double> last = opt_float(r[15]);

        NodeHour& nh = node_hours[node][static_cast<std::size_t>(h)];
        nh.events += counted;
        nh.total_abs_delta_db += sum_abs;
        nh.max_abs_delta_db = std::max(nh.max_abs_delta_db, max_abs);
        // A grouped row does not say when its extreme occurred, so the start of the hour stands in
        // for the moment.
        if (low && (!nh.min_power_db || *low < *nh.min_power_db)) {
          nh.min_power_db = low;
          nh.min_power_ep = from;
        }
        if (high && (!nh.max_power_db || *high > *nh.max_power_db)) {
          nh.max_power_db = high;
          nh.max_power_ep = from;
        }
        // This is the widest range of a single signal, not of the node: signals spanning -90 to
        // -80 and -60 to -55 give 10, although the node spans 35.
        if (low && high) nh.max_signal_swing_db = std::max(nh.max_signal_swing_db, *high - *low);
        nh.rising += rising;
        nh.lowering += lowering;

        // The name is moved into the key here, so the node_hours lookup above has to come first.
        Acc& a = accs[{std::move(node), bucket}];
        if (auto f = opt_float(r[2]); f && (!a.has_freq || *f > a.freq_mhz)) {
          a.freq_mhz = *f;
          a.has_freq = true;
        }
        keep_max(a.band, r[3]);
        keep_max(a.subband, r[4]);
        keep_max(a.match_tag, r[5]);
        a.hits = std::max(a.hits, value_int(&r[6], 0));
        a.counted += counted;
        a.sum_abs += sum_abs;
        a.max_abs = std::max(a.max_abs, max_abs);
        a.rising += rising;
        a.lowering += lowering;
        keep_min(a.low, low);
        keep_max(a.high, high);
        if (first && last) {
          if (!a.has_ep || *first < a.first_ep) a.first_ep = *first;
          if (!a.has_ep || *last > a.last_ep) a.last_ep = *last;
          a.has_ep = true;
        }
        // The outer loop runs upwards through the hours, which keeps the cells ascending;
        // first_hour_reaching relies on that to find the earliest hour.
        a.hours.push_back(HourCell{h, sum_abs, low, high});
      }
    });
  }

  bool any = false;
  for (auto& [key, a] : accs) {
    const double low = a.low.value_or(kMissingPowerDb);
    const double high = a.high.value_or(low);
    // Slow drift survives this test: ten steps of 0.04 dB count no change but span 0.4 dB, so the
    // signal is kept unless kTrendEpsilonDb is larger than that.
    if (a.counted == 0 && high - low < kTrendEpsilonDb) continue;
    Entry e;
    e.node_id = key.first;
    e.freq_bucket = key.second;
    e.freq_mhz = a.freq_mhz;
    e.band = a.band.empty() ? std::string("Other") : a.band;
    e.subband = a.subband;
    e.match_tag = a.match_tag.empty() ? std::string("NEW") : a.match_tag;
    e.hits = std::max<std::int64_t>(1, a.hits);
    e.change_events = a.counted;
    e.total_abs_delta_db = a.sum_abs;
    e.max_abs_delta_db = a.max_abs;
    e.rising_events = a.rising;
    e.lowering_events = a.lowering;
    // Start and latest power are provisional, set to the low and the high, and the extremes borrow
    // the first and last change moments. refine_shortlist overwrites them for the entries it is
    // given; the others keep these values.
    e.min_power_db = e.start_power_db = low;
    e.max_power_db = e.latest_power_db = high;
    e.min_power_ep = e.first_change_ep = a.first_ep;
    e.max_power_ep = e.last_change_ep = a.last_ep;
    e.hours = std::move(a.hours);
    e.source = Source::Event;
    g.known_nodes.insert(e.node_id);
    g.keys.insert(key);
    // The move is only a cast until push_back runs, so e.node_id is still intact when it selects
    // the node. Nothing may read e afterwards.
    g.nodes[e.node_id].entries.push_back(std::move(e));
    any = true;
  }
  // Without an entry no node-hour record is stored either, so the fallbacks then start from zeroed
  // hours.
  if (!any) return;
  for (auto& [node, hours] : node_hours) {
    g.known_nodes.insert(node);
    // This replaces the whole array, and it includes the small changes of signals dropped above,
    // even for nodes that got no entry.
    g.nodes[node].hours = hours;
  }
}

void read_archive_fallback(storage::Connection& conn, const GoneWindow& w, const Conditions& c,
                           Gathered& g) {
  // The probe needs its own parameter list, because condition_sql appends to whichever list it
  // receives.
  storage::Params probe_params{w.start_epoch, w.end_epoch};
  const std::string probe =
      "SELECT 1 FROM signal_history_archive WHERE recorded_epoch >= ? AND recorded_epoch < ?" +
      condition_sql(c, probe_params) + " LIMIT 1";
  if (conn.execute(probe, probe_params).rows.empty()) return;

  storage::Params params{w.start_epoch, w.end_epoch};
  // Buckets are 1/200 MHz wide, so 145.5 MHz falls in bucket 29100; the current-row reader derives
  // a missing bucket with the same factor. Only the cast's type name differs for MySQL. HAVING
  // drops signals with a single snapshot, which cannot show a change.
  const std::string sql =
      std::string("SELECT node_id, CAST(ROUND(freq_mhz * 200) AS ") +
      (c.mysql ? "SIGNED" : "INTEGER") +
      ") AS fb, MAX(freq_mhz), MAX(band), MAX(subband), MAX(match_tag), MAX(hits), COUNT(*), "
      "MIN(power_db), MAX(power_db), MIN(recorded_epoch), MAX(recorded_epoch) "
      "FROM signal_history_archive WHERE recorded_epoch >= ? AND recorded_epoch < ?" +
      condition_sql(c, params) +
      " GROUP BY node_id, fb HAVING COUNT(*) >= 2 AND MAX(power_db) - MIN(power_db) >= 0.05";
  conn.for_each_chunk(sql, params, 0, [&](std::vector<storage::Row>& rows) {
    for (const auto& r : rows) {
      std::pair<std::string, std::int64_t> key{node_of(r[0]), value_int(&r[1], 0)};
      if (g.keys.contains(key)) continue;
      const double low = value_float(&r[8], kMissingPowerDb);
      const double high = value_float(&r[9], low);
      const double swing = round_to(std::max(0.0, high - low), 2);
      if (swing < kTrendEpsilonDb) continue;
      const double first = value_float(&r[10], 0.0);
      const double last = value_float(&r[11], 0.0);
      const std::int64_t count = value_int(&r[7], 0);

      Entry e;
      e.node_id = key.first;
      e.freq_bucket = key.second;
      e.freq_mhz = value_float(&r[2], 0.0);
      e.band = text_of(r[3]);
      if (e.band.empty()) e.band = "Other";
      e.subband = text_of(r[4]);
      e.match_tag = text_of(r[5]);
      if (e.match_tag.empty()) e.match_tag = "NEW";
      e.hits = std::max<std::int64_t>(1, value_int(&r[6], 1));
      // Snapshots are states, not changes: five of them have four steps between them.
      e.change_events = std::max<std::int64_t>(1, count - 1);
      // Only the range is known, so it is treated as one rise from the low at the first moment to
      // the high at the last. With -92.0 and -85.5, total, largest and last step are all 6.5.
      e.total_abs_delta_db = e.max_abs_delta_db = e.last_step_db = swing;
      e.rising_events = 1;
      e.lowering_events = 0;
      e.min_power_db = e.start_power_db = low;
      e.max_power_db = e.latest_power_db = high;
      e.min_power_ep = e.first_change_ep = first;
      e.max_power_ep = e.last_change_ep = last;
      // The whole change is booked to the hour of the last snapshot. The WHERE range keeps that
      // moment inside the window, which matters because h indexes the 24 records.
      const int h = w.hour_index(last);
      e.hours.push_back(HourCell{h, swing, low, high});
      e.source = Source::Archive;

      NodeData& nd = g.nodes[e.node_id];
      NodeHour& nh = nd.hours[static_cast<std::size_t>(h)];
      nh.events += e.change_events;
      nh.total_abs_delta_db += swing;
      nh.max_abs_delta_db = std::max(nh.max_abs_delta_db, swing);
      nh.max_signal_swing_db = std::max(nh.max_signal_swing_db, swing);
      nh.offer_extremes(low, first, high, last);
      g.known_nodes.insert(e.node_id);
      g.keys.insert(key);
      nd.entries.push_back(std::move(e));
    }
  });
}

void read_live_fallback(storage::Connection& conn, const GoneWindow& w, const Conditions& c,
                        Gathered& g) {
  storage::Params params{w.start_epoch, w.end_epoch};
  const std::string sql =
      "SELECT node_id, freq_mhz, freq_bucket, band, subband, match_tag, hits, power_db, "
      "prev_power_db, peak_power_db, min_power_db, first_seen_epoch, last_seen_epoch, last_seen "
      "FROM signals WHERE last_seen_epoch >= ? AND last_seen_epoch < ?" +
      condition_sql(c, params);
  conn.for_each_chunk(
      sql, params, storage::kDefaultChunkRows, [&](std::vector<storage::Row>& rows) {
        for (const auto& r : rows) {
          const double freq = value_float(&r[1], 0.0);
          const std::int64_t bucket = r[2].is_null()
                                          ? static_cast<std::int64_t>(std::nearbyint(freq * 200.0))
                                          : value_int(&r[2], 0);
          std::pair<std::string, std::int64_t> key{node_of(r[0]), bucket};
          if (g.keys.contains(key)) continue;

          // Missing powers fall back to the current one, so they add neither a step nor any range.
          const double cur = value_float(&r[7], kMissingPowerDb);
          const double prev = value_float(&r[8], cur);
          const double peak = value_float(&r[9], cur);
          const double mn = value_float(&r[10], cur);
          const double step = round_to(cur - prev, 2);
          const double low = std::min({mn, prev, cur});
          const double high = std::max({peak, prev, cur});
          const double swing = round_to(std::max(0.0, high - low), 2);
          if (std::abs(step) < kTrendEpsilonDb && swing < kTrendEpsilonDb) continue;

          const double ep = value_float(&r[12], 0.0);
          const double first_seen = value_float(&r[11], 0.0);
          // The row holds no moment for its low, so the first sighting is used when it lies in the
          // window, otherwise the last one.
          const double low_ep = w.contains(first_seen) ? first_seen : ep;
          // With no step since the previous reading, the change is measured from the low. For
          // current and previous -80, minimum -90 and peak -78, the step is 0, the swing 12 and dp
          // becomes +10.
          const double reference = std::abs(step) >= kTrendEpsilonDb ? prev : low;
          const double dp = round_to(cur - reference, 2);
          const double adp = std::abs(dp);

          Entry e;
          e.node_id = key.first;
          e.freq_bucket = bucket;
          e.freq_mhz = freq;
          e.band = text_of(r[3]);
          if (e.band.empty()) e.band = "Other";
          e.subband = text_of(r[4]);
          e.match_tag = text_of(r[5]);
          if (e.match_tag.empty()) e.match_tag = "NEW";
          e.hits = std::max<std::int64_t>(1, value_int(&r[6], 1));
          // An entry can have no change at all: if current, previous and minimum are -90 and the
          // peak is -78, dp is 0 but the swing of 12 keeps the row.
          e.change_events = adp >= kTrendEpsilonDb ? 1 : 0;
          e.total_abs_delta_db = e.max_abs_delta_db = adp;
          e.rising_events = dp > kTrendEpsilonDb ? 1 : 0;
          e.lowering_events = dp < -kTrendEpsilonDb ? 1 : 0;
          e.start_power_db = reference;
          e.latest_power_db = cur;
          e.min_power_db = low;
          e.max_power_db = high;
          e.min_power_ep = low_ep;
          e.max_power_ep = ep;
          e.last_step_db = dp;
          e.first_change_ep = low_ep;
          e.last_change_ep = ep;
          e.last_seen_text = text_of(r[13]);
          const int h = w.hour_index(ep);
          e.hours.push_back(HourCell{h, adp, low, high});
          e.source = Source::Live;

          NodeData& nd = g.nodes[e.node_id];
          NodeHour& nh = nd.hours[static_cast<std::size_t>(h)];
          if (adp >= kTrendEpsilonDb) {
            nh.events += 1;
            nh.total_abs_delta_db += adp;
          }
          if (dp > kTrendEpsilonDb) nh.rising += 1;
          if (dp < -kTrendEpsilonDb) nh.lowering += 1;
          nh.offer_extremes(low, low_ep, high, ep);
          nh.max_signal_swing_db = std::max(nh.max_signal_swing_db, swing);
          g.known_nodes.insert(e.node_id);
          // Registering the key also makes a later row with the same node and bucket get skipped,
          // so the first one read stands.
          g.keys.insert(key);
          nd.entries.push_back(std::move(e));
        }
      });
}

}  // namespace quellor::analytics::changing
