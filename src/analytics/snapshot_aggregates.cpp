// Snapshot aggregation: the grouped queries read and merged, and the in-memory accumulation.
#include "analytics/snapshot_aggregates.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "analytics/row_stats.hpp"
#include "analytics/snapshot_sql.hpp"
#include "common/constants.hpp"
#include "common/rounding.hpp"
#include "ingest/reception.hpp"
#include "storage/row_readers.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {
namespace {

using storage::Connection;
using storage::Params;
using storage::Row;
using storage::SignalDatabase;
using storage::Value;

// An absent figure stays absent through rounding, so a group without a value is not confused with
// one whose value is 0.0.
std::optional<double> rounded(std::optional<double> v, int ndigits) {
  if (!v) return std::nullopt;
  return round_to(*v, ndigits);
}

// ---- aggregation inside the database ---------------------------------------------------------

std::optional<double> column_float(const Row& row, std::string_view key) {
  return row_float(row, key, std::optional<double>());
}

std::string column_text(const Row& row, std::string_view key) {
  // A column the query does not select gives an empty string. That lets read_group serve the
  // header query, which has neither node_id nor match_tag, as well as the grouped ones.
  const Value* v = row.find(key);
  return v && v->is_text() ? v->text() : std::string();
}

// One result row of the header, per-tag or per-node-and-tag query (columns in snapshot_sql.hpp).
GroupFigures read_group(const Row& row) {
  GroupFigures g;
  g.node_id = column_text(row, "node_id");
  g.match_tag = column_text(row, "match_tag");
  g.count = row_int(row, "n", 0);
  // Over an empty table COUNT(*) is 0 while SUM, AVG and MAX are NULL, hence the zero defaults for
  // counters and the optional type for the power figures.
  g.receiving = row_int(row, "receiving_n", 0);
  g.hits = row_int(row, "hits", 0);
  g.avg_power = rounded(column_float(row, "avg_power"), 2);
  g.peak_power = rounded(column_float(row, "peak_power"), 2);
  g.band_hits = {row_int(row, "band1_hits", 0), row_int(row, "band2_hits", 0),
                 row_int(row, "band3_hits", 0)};
  return g;
}

// Sums of one node's rows of one reception class (a row of the per-node query).
struct NodeClassSums {
  std::int64_t count = 0;
  std::int64_t hits = 0;
  // Sums are carried instead of means because the two classes can differ in size. One row at -40
  // and three at -80 sum to -280, a mean of -70 over four rows; averaging the two class means
  // would give -60.
  double sum_power = 0.0;
  // Kept unrounded, so the larger of the two class peaks is chosen on exact values and rounded
  // once, after the merge.
  std::optional<double> peak_power;
  double sum_snr = 0.0;
  double sum_pass_duration = 0.0;
  std::int64_t rising = 0;
  std::int64_t lowering = 0;
  std::array<std::int64_t, 3> band_hits{};

  explicit NodeClassSums(const Row& row)
      : count(row_int(row, "n", 0)),
        hits(row_int(row, "hits", 0)),
        sum_power(row_float(row, "sum_power", 0.0)),
        peak_power(column_float(row, "peak_power")),
        sum_snr(row_float(row, "sum_snr", 0.0)),
        sum_pass_duration(row_float(row, "sum_pass_duration", 0.0)),
        rising(row_int(row, "rising_n", 0)),
        lowering(row_int(row, "lowering_n", 0)),
        band_hits{row_int(row, "band1_hits", 0), row_int(row, "band2_hits", 0),
                  row_int(row, "band3_hits", 0)} {}
};

std::optional<double> mean(double sum, std::int64_t count, int ndigits) {
  // Guards the division and makes the mean of no rows an absent value.
  if (count <= 0) return std::nullopt;
  return round_to(sum / static_cast<double>(count), ndigits);
}

// Merges the per-node query's rows (one per node and reception class) into node figures, in
// node id byte order.
std::vector<GroupFigures> merge_node_classes(const std::vector<Row>& rows) {
  // Either slot stays empty when the node has no rows of that class.
  struct Classes {
    std::optional<NodeClassSums> receiving;
    std::optional<NodeClassSums> passed;
  };
  // The query has no ORDER BY, so the ordered map is what gives the byte order of node ids,
  // whatever order the database returns.
  std::map<std::string, Classes> nodes;
  for (const Row& r : rows) {
    // The query groups by node_id and recv, so a node brings at most one row for each slot.
    // emplace would replace an earlier row for the same slot, not add to it.
    Classes& c = nodes[column_text(r, "node_id")];
    (row_int(r, "recv", 0) != 0 ? c.receiving : c.passed).emplace(r);
  }
  std::vector<GroupFigures> out;
  for (const auto& [node, c] : nodes) {
    GroupFigures g;
    g.node_id = node;
    double sum_power = 0.0, sum_snr = 0.0, sum_pass = 0.0;
    // The braced list holds copies of both parts, so c is unchanged and can still supply the
    // separate class figures below.
    for (const std::optional<NodeClassSums>& part : {c.receiving, c.passed}) {
      if (!part) continue;
      g.count += part->count;
      g.hits += part->hits;
      sum_power += part->sum_power;
      sum_snr += part->sum_snr;
      sum_pass += part->sum_pass_duration;
      // The first peak present is taken whatever its value. Starting from 0.0 instead would hide
      // negative readings: of -70 and -55 the result must be -55.
      if (part->peak_power && (!g.peak_power || *part->peak_power > *g.peak_power)) {
        g.peak_power = part->peak_power;
      }
      g.rising += part->rising;
      g.lowering += part->lowering;
      for (std::size_t b = 0; b < g.band_hits.size(); ++b) g.band_hits[b] += part->band_hits[b];
    }
    // The means have to wait until the loop ends, because g.count is the sum of both classes only
    // then.
    g.avg_power = mean(sum_power, g.count, 2);
    g.peak_power = rounded(g.peak_power, 2);
    g.avg_snr = mean(sum_snr, g.count, 2);
    g.avg_pass_duration = mean(sum_pass, g.count, 1);
    // Without receiving rows the counters keep their 0 and the receiving power figures stay empty.
    if (c.receiving) {
      g.receiving = c.receiving->count;
      g.receiving_hits = c.receiving->hits;
      g.receiving_avg_power = mean(c.receiving->sum_power, c.receiving->count, 2);
      g.receiving_peak_power = rounded(c.receiving->peak_power, 2);
    }
    if (c.passed) {
      g.passed_avg_power = mean(c.passed->sum_power, c.passed->count, 2);
      g.passed_peak_power = rounded(c.passed->peak_power, 2);
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

std::optional<Aggregates> read_table_aggregates(SignalDatabase& db, double cutoff) {
  return db.with_conn([&](Connection& c) -> std::optional<Aggregates> {
    // Each of the four statements has exactly one placeholder, the cutoff, so the same parameters
    // serve all of them. A second placeholder in the shared row source would break every call
    // here.
    const Params params{cutoff};
    Aggregates a;
    // An aggregate query without GROUP BY returns one row even for an empty table, so at(0) finds
    // it and the zero count on the next line is how emptiness is detected.
    a.header = read_group(c.execute(snapshot_sql::header_totals(), params).rows.at(0));
    if (a.header.count == 0) return std::nullopt;
    for (const Row& r : c.execute(snapshot_sql::totals_by_tag(), params).rows) {
      a.by_tag.push_back(read_group(r));
    }
    a.by_node = merge_node_classes(c.execute(snapshot_sql::totals_by_node(), params).rows);
    for (const Row& r : c.execute(snapshot_sql::totals_by_node_and_tag(), params).rows) {
      a.by_node_tag.push_back(read_group(r));
    }
    return a;
  });
}

namespace {

// ---- aggregation over rows given in memory ----------------------------------------------------

// Index of a band label in GroupFigures::band_hits, or -1 for any other band.
int band_index(std::string_view band) {
  // Labels are compared exactly, including case. The indices must stay in step with band1_hits to
  // band3_hits in the SQL, since both paths fill the same array.
  if (band == BAND_1_1000) return 0;
  if (band == BAND_1000_2000) return 1;
  if (band == BAND_2000_6000) return 2;
  return -1;
}

// The text of a JSON row's field, or `def` when it is absent or not a string.
std::string field_text(const Json& row, const char* key, std::string_view def) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::string(def);
  return it->get<std::string>();
}

// Count, receiving count, hits, mean power, peak and band hits of a group.
class GroupSums {
 public:
  void add(const RowStatsInput& in, int band) {
    ++count_;
    if (in.receiving) ++receiving_;
    hits_ += in.hits;
    sum_power_ += in.power_db;
    max_peak_ = std::max(max_peak_, in.peak_power_db);
    // Hits outside the three bands still count in hits_, so the band figures may add up to less
    // than the total. A row with 5 hits and band -1 adds 5 to the total and nothing here.
    if (band >= 0) band_hits_[band] += in.hits;
  }
  GroupFigures figures(std::string node_id, std::string match_tag) const {
    // Holds because aggregate_rows creates a group only when it is about to add a row to it, and
    // returns early when there are no rows. Otherwise the mean below would divide by zero.
    assert(count_ > 0);
    GroupFigures g;
    g.node_id = std::move(node_id);
    g.match_tag = std::move(match_tag);
    g.count = count_;
    g.receiving = receiving_;
    g.hits = hits_;
    g.avg_power = round_to(sum_power_ / static_cast<double>(count_), 2);
    g.peak_power = round_to(max_peak_, 2);
    g.band_hits = band_hits_;
    return g;
  }

 private:
  std::int64_t count_ = 0;
  std::int64_t receiving_ = 0;
  std::int64_t hits_ = 0;
  double sum_power_ = 0.0;
  // Starts at negative infinity so that the first row always sets the peak; 0.0 would win over
  // every negative power.
  double max_peak_ = -std::numeric_limits<double>::infinity();
  std::array<std::int64_t, 3> band_hits_{};
};

// One node's rows: row statistics over all, the receiving and the passed rows, and band hits.
struct NodeSums {
  RowStatsAccumulator all{"all"};
  RowStatsAccumulator receiving{"receiving"};
  RowStatsAccumulator passed{"passed"};
  std::array<std::int64_t, 3> band_hits{};

  GroupFigures figures(std::string node_id) const {
    const Json a = all.result();
    const Json r = receiving.result();
    const Json p = passed.result();
    // Turns a result that is not a number into an empty optional, so a node lacking one reception
    // class can go without that class's figures.
    auto number = [](const Json& v) -> std::optional<double> {
      return v.is_number() ? std::optional(v.get<double>()) : std::nullopt;
    };
    GroupFigures g;
    g.node_id = std::move(node_id);
    g.count = a["count"].get<std::int64_t>();
    g.receiving = a["receiving_count"].get<std::int64_t>();
    g.hits = a["total_hits"].get<std::int64_t>();
    g.avg_power = number(a["avg_power_db"]);
    g.peak_power = number(a["peak_power_db"]);
    // Band hits are counted beside the accumulators by aggregate_rows, so they are copied from
    // this struct and not read from a result.
    g.band_hits = band_hits;
    g.receiving_hits = r["total_hits"].get<std::int64_t>();
    g.receiving_avg_power = number(r["avg_power_db"]);
    g.passed_avg_power = number(p["avg_power_db"]);
    g.receiving_peak_power = number(r["peak_power_db"]);
    g.passed_peak_power = number(p["peak_power_db"]);
    g.avg_snr = number(a["avg_snr_db"]);
    g.avg_pass_duration = number(a["avg_pass_duration_sec"]);
    g.rising = a["rising_count"].get<std::int64_t>();
    g.lowering = a["lowering_count"].get<std::int64_t>();
    return g;
  }
};

}  // namespace

std::optional<Aggregates> aggregate_rows(const std::vector<Json>& rows, double moment,
                                         double active_window_sec, std::vector<Params>* archive) {
  if (rows.empty()) return std::nullopt;
  GroupSums header;
  std::map<std::string, GroupSums> tags;
  std::map<std::string, NodeSums> nodes;
  std::map<std::pair<std::string, std::string>, GroupSums> node_tags;
  for (const Json& given : rows) {
    // Enrichment writes into the row, so it works on a copy and the caller's rows stay as given.
    Json row = given.is_object() ? given : Json::object();
    ingest::enrich_signal_metrics(row, moment, active_window_sec);
    // Must follow the enrichment: the moment and the window reach the row only there, and this
    // call sees nothing but the row.
    const RowStatsInput in = row_stats_input(row);
    const std::string band = field_text(row, "band", BAND_OTHER);
    const int bi = band_index(band);
    std::string tag(in.match_tag);
    std::string node(in.node_id);

    header.add(in, bi);
    tags[tag].add(in, bi);
    node_tags[{node, tag}].add(in, bi);
    // Each row is added to `all` and to exactly one of the two class accumulators, so the
    // receiving and passed counts of a node add up to its total.
    NodeSums& n = nodes[node];
    n.all.add(in);
    (in.receiving ? n.receiving : n.passed).add(in);
    if (bi >= 0) n.band_hits[bi] += in.hits;

    if (archive) {
      // The twelve values follow the column order of kInsertArchiveRow, from snapshot id to
      // recorded epoch. They are bound by position, so a changed column list needs the same change
      // here.
      archive->push_back(Params{
          Value(), in.freq_mhz, band, field_text(row, "subband", ""), tag, in.hits, in.power_db,
          in.avg_power_db, in.peak_power_db,
          in.receiving ? ingest::RECEPTION_RECEIVING : ingest::RECEPTION_PASSED, node, moment});
    }
  }
  Aggregates a;
  a.header = header.figures("", "");
  // The maps iterate in key order, so groups come out sorted by tag, by node, and by node then
  // tag. The database path sorts only its node groups.
  for (const auto& [tag, sums] : tags) a.by_tag.push_back(sums.figures("", tag));
  for (const auto& [node, sums] : nodes) a.by_node.push_back(sums.figures(node));
  for (const auto& [key, sums] : node_tags) {
    a.by_node_tag.push_back(sums.figures(key.first, key.second));
  }
  return a;
}

}  // namespace quellor::analytics
