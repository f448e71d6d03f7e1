// History snapshots: aggregation (inside the database, or over rows given in memory), the
// header and aggregate write, the archive, the version bump and the MySQL retries.
#include "analytics/history_snapshots.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "analytics/row_stats.hpp"
#include "analytics/signal_listing.hpp"
#include "analytics/snapshot_sql.hpp"
#include "common/clock.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"
#include "ingest/field_text.hpp"
#include "ingest/reception.hpp"
#include "storage/db_error.hpp"
#include "storage/row_readers.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {
namespace {

using storage::Connection;
using storage::Params;
using storage::Row;
using storage::SignalDatabase;
using storage::Value;

// Figures of one group of rows (all rows, one tag, one node, or one node and tag), with means
// and extremes already rounded. The per-node fields are filled for node groups only.
struct GroupFigures {
  std::string node_id;
  std::string match_tag;
  std::int64_t count = 0;
  std::int64_t receiving = 0;
  std::int64_t hits = 0;
  std::optional<double> avg_power;
  std::optional<double> peak_power;
  std::array<std::int64_t, 3> band_hits{};  // 1-1000, 1000-2000, 2000-6000 MHz

  std::int64_t receiving_hits = 0;
  std::optional<double> receiving_avg_power;
  std::optional<double> passed_avg_power;
  std::optional<double> receiving_peak_power;
  std::optional<double> passed_peak_power;
  std::optional<double> avg_snr;
  std::optional<double> avg_pass_duration;
  std::int64_t rising = 0;
  std::int64_t lowering = 0;

  std::int64_t passed() const { return std::max<std::int64_t>(0, count - receiving); }
  std::int64_t passed_hits() const { return std::max<std::int64_t>(0, hits - receiving_hits); }
  std::int64_t steady() const { return std::max<std::int64_t>(0, count - rising - lowering); }
};

struct Aggregates {
  GroupFigures header;
  std::vector<GroupFigures> by_tag;
  std::vector<GroupFigures> by_node;
  std::vector<GroupFigures> by_node_tag;
};

// What the header row stores besides the figures.
struct HeaderText {
  std::string label;
  std::string source;
  std::string created_at;
  double moment = 0.0;
};

std::optional<double> rounded(std::optional<double> v, int ndigits) {
  if (!v) return std::nullopt;
  return round_to(*v, ndigits);
}

// ---- aggregation inside the database ---------------------------------------------------------

std::optional<double> column_float(const Row& row, std::string_view key) {
  return row_float(row, key, std::optional<double>());
}

std::string column_text(const Row& row, std::string_view key) {
  const Value* v = row.find(key);
  return v && v->is_text() ? v->text() : std::string();
}

// One result row of an aggregate query (see snapshot_sql.hpp for its columns).
GroupFigures read_group(const Row& row, bool node_figures) {
  GroupFigures g;
  g.node_id = column_text(row, "node_id");
  g.match_tag = column_text(row, "match_tag");
  g.count = row_int(row, "n", 0);
  g.receiving = row_int(row, "receiving_n", 0);
  g.hits = row_int(row, "hits", 0);
  g.avg_power = rounded(column_float(row, "avg_power"), 2);
  g.peak_power = rounded(column_float(row, "peak_power"), 2);
  g.band_hits = {row_int(row, "band1_hits", 0), row_int(row, "band2_hits", 0),
                 row_int(row, "band3_hits", 0)};
  if (node_figures) {
    g.receiving_hits = row_int(row, "receiving_hits", 0);
    g.receiving_avg_power = rounded(column_float(row, "receiving_avg_power"), 2);
    g.passed_avg_power = rounded(column_float(row, "passed_avg_power"), 2);
    g.receiving_peak_power = rounded(column_float(row, "receiving_peak_power"), 2);
    g.passed_peak_power = rounded(column_float(row, "passed_peak_power"), 2);
    g.avg_snr = rounded(column_float(row, "avg_snr"), 2);
    g.avg_pass_duration = rounded(column_float(row, "avg_pass_duration"), 1);
    g.rising = row_int(row, "rising_n", 0);
    g.lowering = row_int(row, "lowering_n", 0);
  }
  return g;
}

// The four aggregate queries on one pooled connection, in autocommit (no transaction, no write
// lock). nullopt when the table has no rows.
std::optional<Aggregates> read_table_aggregates(SignalDatabase& db, double cutoff) {
  return db.with_conn([&](Connection& c) -> std::optional<Aggregates> {
    const Params params{cutoff};
    Aggregates a;
    a.header = read_group(c.execute(snapshot_sql::header_totals(), params).rows.at(0), false);
    if (a.header.count == 0) return std::nullopt;
    for (const Row& r : c.execute(snapshot_sql::totals_by_tag(), params).rows) {
      a.by_tag.push_back(read_group(r, false));
    }
    for (const Row& r : c.execute(snapshot_sql::totals_by_node(), params).rows) {
      a.by_node.push_back(read_group(r, true));
    }
    for (const Row& r : c.execute(snapshot_sql::totals_by_node_and_tag(), params).rows) {
      a.by_node_tag.push_back(read_group(r, false));
    }
    return a;
  });
}

// ---- aggregation over rows given in memory ----------------------------------------------------

// Index of a band label in GroupFigures::band_hits, or -1 for any other band.
int band_index(std::string_view band) {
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
    if (band >= 0) band_hits_[band] += in.hits;
  }
  GroupFigures figures(std::string node_id, std::string match_tag) const {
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

// Classifies every row at `moment` by the reception rule and accumulates the four groups. With
// `archive`, also collects each row's archive values (the snapshot id, first, left NULL).
// nullopt when there are no rows.
std::optional<Aggregates> aggregate_rows(const std::vector<Json>& rows, double moment,
                                         double active_window_sec, std::vector<Params>* archive) {
  if (rows.empty()) return std::nullopt;
  GroupSums header;
  std::map<std::string, GroupSums> tags;
  std::map<std::string, NodeSums> nodes;
  std::map<std::pair<std::string, std::string>, GroupSums> node_tags;
  for (const Json& given : rows) {
    Json row = given.is_object() ? given : Json::object();
    ingest::enrich_signal_metrics(row, moment, active_window_sec);
    const RowStatsInput in = row_stats_input(row);
    const std::string band = field_text(row, "band", BAND_OTHER);
    const int bi = band_index(band);
    std::string tag(in.match_tag);
    std::string node(in.node_id);

    header.add(in, bi);
    tags[tag].add(in, bi);
    node_tags[{node, tag}].add(in, bi);
    NodeSums& n = nodes[node];
    n.all.add(in);
    (in.receiving ? n.receiving : n.passed).add(in);
    if (bi >= 0) n.band_hits[bi] += in.hits;

    if (archive) {
      archive->push_back(Params{
          Value(), in.freq_mhz, band, field_text(row, "subband", ""), tag, in.hits, in.power_db,
          in.avg_power_db, in.peak_power_db,
          in.receiving ? ingest::RECEPTION_RECEIVING : ingest::RECEPTION_PASSED, node, moment});
    }
  }
  Aggregates a;
  a.header = header.figures("", "");
  for (const auto& [tag, sums] : tags) a.by_tag.push_back(sums.figures("", tag));
  for (const auto& [node, sums] : nodes) a.by_node.push_back(sums.figures(node));
  for (const auto& [key, sums] : node_tags) {
    a.by_node_tag.push_back(sums.figures(key.first, key.second));
  }
  return a;
}

// ---- writes ------------------------------------------------------------------------------------

// Inserts the header and the aggregate rows in one write transaction; returns the snapshot id.
std::int64_t write_header_and_groups(SignalDatabase& db, const HeaderText& h, const Aggregates& a) {
  return db.write_txn([&](Connection& c) {
    const GroupFigures& t = a.header;
    const storage::ExecResult inserted = c.execute(
        snapshot_sql::kInsertHeader,
        {h.label, h.source, h.created_at, h.moment, t.count, t.receiving, t.passed(), t.hits,
         t.avg_power, t.peak_power, t.band_hits[0], t.band_hits[1], t.band_hits[2]});
    if (!inserted.lastrowid) throw std::runtime_error("The snapshot header got no id.");
    const std::int64_t id = *inserted.lastrowid;

    std::vector<Params> rows;
    for (const GroupFigures& g : a.by_tag) {
      rows.push_back({id, g.match_tag, g.count, g.hits, g.receiving, g.passed(), g.avg_power,
                      g.peak_power, g.band_hits[0], g.band_hits[1], g.band_hits[2], h.moment});
    }
    c.execute_many(snapshot_sql::kInsertTag, rows);
    rows.clear();
    for (const GroupFigures& g : a.by_node) {
      rows.push_back({id,
                      g.node_id,
                      g.count,
                      g.receiving,
                      g.passed(),
                      g.hits,
                      g.receiving_hits,
                      g.passed_hits(),
                      g.avg_power,
                      g.receiving_avg_power,
                      g.passed_avg_power,
                      g.peak_power,
                      g.receiving_peak_power,
                      g.passed_peak_power,
                      g.avg_snr,
                      g.avg_pass_duration,
                      g.rising,
                      g.lowering,
                      g.steady(),
                      g.band_hits[0],
                      g.band_hits[1],
                      g.band_hits[2],
                      h.moment});
    }
    c.execute_many(snapshot_sql::kInsertNode, rows);
    rows.clear();
    for (const GroupFigures& g : a.by_node_tag) {
      rows.push_back({id, g.node_id, g.match_tag, g.count, g.hits, g.receiving, g.passed(),
                      g.avg_power, g.peak_power, g.band_hits[0], g.band_hits[1], g.band_hits[2],
                      h.moment});
    }
    c.execute_many(snapshot_sql::kInsertNodeTag, rows);
    return id;
  });
}

// How far the archive got; kept across a retry so that it resumes where it failed.
struct ArchiveProgress {
  bool bounds_read = false;
  std::int64_t next_id = 1;  // first id of the next range to copy
  std::int64_t last_id = 0;  // largest id to copy
  bool memory_rows_done = false;
};

// Copies the signal rows into the archive in consecutive id ranges, each one insert-from-select
// in its own short write transaction, pausing between ranges so that queued writers get in.
void archive_table_ranges(SignalDatabase& db, std::int64_t snapshot_id, double cutoff,
                          double moment, ArchiveProgress& progress) {
  if (!progress.bounds_read) {
    const Row bounds =
        db.with_conn([](Connection& c) { return c.execute(snapshot_sql::kIdBounds).rows.at(0); });
    const std::optional<std::int64_t> lo = bounds.at("lo").as_int();
    const std::optional<std::int64_t> hi = bounds.at("hi").as_int();
    if (lo && hi && *lo > 0 && *hi >= *lo) {
      progress.next_id = *lo;
      progress.last_id = *hi;
    }
    progress.bounds_read = true;
  }
  while (progress.next_id <= progress.last_id) {
    const std::int64_t first = progress.next_id;
    const std::int64_t end =
        std::min(progress.last_id, first + (SNAPSHOT_ARCHIVE_RANGE_IDS - 1));  // ids < 2^63-5000
    db.write_txn([&](Connection& c) {
      c.execute(snapshot_sql::archive_id_range(), {snapshot_id, cutoff, moment, first, end});
    });
    progress.next_id = end + 1;
    if (progress.next_id <= progress.last_id) std::this_thread::sleep_for(SNAPSHOT_RANGE_PAUSE);
  }
}

// Inserts the archive rows collected in memory, in groups, in one write transaction.
void archive_memory_rows(SignalDatabase& db, std::int64_t snapshot_id, std::vector<Params>& rows) {
  for (Params& p : rows) p[0] = snapshot_id;
  db.write_txn([&](Connection& c) {
    for (std::size_t first = 0; first < rows.size(); first += SNAPSHOT_ARCHIVE_BATCH_ROWS) {
      const std::size_t end = std::min(rows.size(), first + SNAPSHOT_ARCHIVE_BATCH_ROWS);
      const std::vector<Params> group(rows.begin() + static_cast<std::ptrdiff_t>(first),
                                      rows.begin() + static_cast<std::ptrdiff_t>(end));
      c.execute_many(snapshot_sql::kInsertArchiveRow, group);
    }
  });
}

// Runs `step`; on MySQL, a lost-connection error gets one more attempt after the idle pooled
// connections are closed and a short pause. Any other error, or a second failure, is passed on.
template <class F>
auto with_reconnect_retry(SignalDatabase& db, F&& step) -> decltype(step()) {
  const int attempts = db.is_mysql() ? 2 : 1;
  for (int attempt = 1;; ++attempt) {
    try {
      return step();
    } catch (const std::exception& e) {
      if (attempt >= attempts || !storage::is_mysql_disconnect_error(e)) throw;
    }
    db.close_all_connections();
    std::this_thread::sleep_for(SNAPSHOT_RETRY_PAUSE);
  }
}

Json skipped_result() {
  return Json{{"ok", false}, {"skipped", true}, {"reason", SNAPSHOT_SKIPPED_REASON}};
}

}  // namespace

Json store_history_snapshot(SignalDatabase& db, std::string_view label, std::string_view source,
                            double active_window_sec, std::optional<double> created_epoch,
                            const std::vector<Json>* custom_rows, bool archive_signals) {
  HeaderText h;
  h.moment = created_epoch.value_or(now_epoch());
  h.created_at = epoch_to_iso(h.moment);
  h.label = label.empty() ? "Snapshot " + h.created_at : trim(label);
  ingest::cut_to_chars(h.label, SNAPSHOT_LABEL_WIDTH);
  h.source = to_upper(source);
  ingest::cut_to_chars(h.source, SNAPSHOT_SOURCE_WIDTH);
  // NaN and anything below one second give one second.
  const double cutoff = h.moment - std::max(1.0, active_window_sec);

  // Step 2: aggregate.
  std::vector<Params> memory_archive;
  const std::optional<Aggregates> agg =
      custom_rows ? aggregate_rows(*custom_rows, h.moment, active_window_sec,
                                   archive_signals ? &memory_archive : nullptr)
                  : with_reconnect_retry(db, [&] { return read_table_aggregates(db, cutoff); });
  if (!agg) return skipped_result();

  // Steps 3 and 4: header and groups, then the archive. A retry resumes at what failed.
  std::optional<std::int64_t> snapshot_id;
  ArchiveProgress progress;
  try {
    with_reconnect_retry(db, [&] {
      if (!snapshot_id) snapshot_id = write_header_and_groups(db, h, *agg);
      if (!archive_signals) return;
      if (custom_rows) {
        if (!progress.memory_rows_done) archive_memory_rows(db, *snapshot_id, memory_archive);
        progress.memory_rows_done = true;
      } else {
        archive_table_ranges(db, *snapshot_id, cutoff, h.moment, progress);
      }
    });
  } catch (...) {
    // The committed header and groups are data that caches and the scheduler must see.
    if (snapshot_id) db.set_last_snapshot_version(db.bump_db_version());
    throw;
  }

  // Step 5.
  db.set_last_snapshot_version(db.bump_db_version());
  return Json{{"ok", true},
              {"snapshot_id", *snapshot_id},
              {"label", h.label},
              {"created_at", h.created_at},
              {"total_signals", agg->header.count},
              {"total_hits", agg->header.hits},
              {"unique_matches", static_cast<std::int64_t>(agg->by_tag.size())},
              {"unique_nodes", static_cast<std::int64_t>(agg->by_node.size())}};
}

Json list_history_snapshots(SignalDatabase& db, std::int64_t limit) {
  const std::int64_t n = std::clamp<std::int64_t>(limit, 1, MAX_SNAPSHOT_LIST_LIMIT);
  return db.with_conn([&](Connection& c) {
    Json out = Json::array();
    for (const Row& r : c.execute(snapshot_sql::kListSnapshots, {n}).rows) {
      Json header = Json::object();
      for (std::size_t i = 0; i < r.size(); ++i) header[r.column_name(i)] = value_json(r[i]);
      out.push_back(std::move(header));
    }
    return out;
  });
}

}  // namespace quellor::analytics
