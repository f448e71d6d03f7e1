// History snapshots: the header and aggregate write, the archive, the version bump, the MySQL
// retries, and the listing. The aggregation itself is in snapshot_aggregates.cpp.
#include "analytics/history_snapshots.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "analytics/signal_listing.hpp"
#include "analytics/snapshot_aggregates.hpp"
#include "analytics/snapshot_sql.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "ingest/field_text.hpp"
#include "storage/db_error.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {
namespace {

using storage::Connection;
using storage::Params;
using storage::Row;
using storage::SignalDatabase;

// What the header row stores besides the figures.
struct HeaderText {
  std::string label;
  std::string source;
  std::string created_at;
  double moment = 0.0;
};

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
    const std::int64_t end = std::min(progress.last_id, first + (SNAPSHOT_ARCHIVE_RANGE_IDS - 1));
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

  // Aggregate (nothing is written yet).
  std::vector<Params> memory_archive;
  const std::optional<Aggregates> agg =
      custom_rows ? aggregate_rows(*custom_rows, h.moment, active_window_sec,
                                   archive_signals ? &memory_archive : nullptr)
                  : with_reconnect_retry(db, [&] { return read_table_aggregates(db, cutoff); });
  if (!agg) return skipped_result();

  // Header and groups, then the archive. A retry resumes at what failed, so that a header
  // already committed is never stored twice.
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

  // The snapshot changed data, and it is the latest snapshot.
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
