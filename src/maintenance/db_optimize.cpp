// Database optimization on SQLite and MySQL, and the two optimization tasks.
#include "maintenance/db_optimize.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"
#include "storage/db_error.hpp"
#include "storage/perf_stats.hpp"
#include "storage/row_readers.hpp"
#include "storage/schema.hpp"
#include "storage/signal_database.hpp"

namespace quellor::maintenance {
namespace {

using storage::Connection;
using storage::SignalDatabase;

// A table pruned by age: its name and the epoch column the age is read from (both fixed here,
// never taken from input).
struct AgedTable {
  const char* table;
  const char* epoch_column;
};
constexpr AgedTable kChangeEvents{"signal_change_events", "recorded_epoch"};
constexpr AgedTable kPresenceEvents{"signal_presence_events", "event_epoch"};

// One chunk of old rows, oldest first. SQLite has no LIMIT on DELETE in its default build, so
// the ids are chosen by a sub-select on the (epoch, id) order.
std::string prune_chunk_sql(const AgedTable& t, bool mysql) {
  if (mysql) {
    return fmt::format("DELETE FROM {0} WHERE {1} < ? ORDER BY {1}, id LIMIT ?", t.table,
                       t.epoch_column);
  }
  return fmt::format(
      "DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE {1} < ? ORDER BY {1}, id LIMIT ?)",
      t.table, t.epoch_column);
}
constexpr const char* kPruneAllSqlite = "DELETE FROM signal_change_events WHERE recorded_epoch < ?";

// Deletes old rows of `t` in chunks, each its own write transaction, pausing between chunks.
// Stops after a chunk that deleted fewer rows than the chunk size, after `limits.max_chunks`
// chunks, or (with `quiet`) at the first error; without `quiet` errors are passed on. Returns
// the number of rows deleted.
std::int64_t prune_in_chunks(SignalDatabase& db, const AgedTable& t, const PruneLimits& limits,
                             double cutoff, bool quiet) {
  const std::string sql = prune_chunk_sql(t, db.is_mysql());
  std::int64_t total = 0;
  for (int chunk = 0; limits.max_chunks == 0 || chunk < limits.max_chunks; ++chunk) {
    if (chunk > 0) std::this_thread::sleep_for(PRUNE_CHUNK_PAUSE);
    std::int64_t deleted = 0;
    try {
      deleted = db.write_txn([&](Connection& c) {
        return c.execute(sql, {cutoff, limits.chunk_rows}).rowcount;
      });
    } catch (const std::exception&) {
      if (quiet) break;
      throw;
    }
    total += deleted;
    if (deleted < limits.chunk_rows) break;
  }
  return total;
}

std::int64_t pragma_int(Connection& c, const char* pragma) {
  auto row = c.execute(pragma).fetchone();
  return row && row->size() > 0 ? (*row)[0].as_int().value_or(0) : 0;
}

// The whole operation under the write lock, as one step: ingest waits for all of it.
void sqlite_manual(SignalDatabase& db, double cutoff, Json& ops) {
  std::lock_guard lock(db.write_lock());
  db.clear_caches_and_shrink(true);
  db.write_txn([&](Connection& c) { c.execute(kPruneAllSqlite, {cutoff}); });
  db.with_conn([&](Connection& c) {
    c.execute("PRAGMA analysis_limit=0;");
    c.execute("PRAGMA optimize;");
    c.execute("PRAGMA wal_checkpoint(TRUNCATE);");
    c.execute("VACUUM;");
    c.shrink_memory();
  });
  for (const char* op :
       {"PRAGMA optimize", "wal_checkpoint(TRUNCATE)", "VACUUM", "PRAGMA shrink_memory"}) {
    ops.push_back(op);
  }
}

// Pruning in short write transactions, then one short hold for the pragmas; the file is
// compacted only when enough of it is free to be worth a stall.
void sqlite_auto(SignalDatabase& db, double cutoff, Json& ops) {
  prune_in_chunks(db, kChangeEvents, SQLITE_AUTO_PRUNE, cutoff, false);
  std::lock_guard lock(db.write_lock());
  db.clear_caches_and_shrink(true);
  db.with_conn([&](Connection& c) {
    c.execute(fmt::format("PRAGMA analysis_limit={};", SQLITE_AUTO_ANALYSIS_LIMIT));
    c.execute("PRAGMA optimize;");
    c.execute("PRAGMA analysis_limit=0;");
    ops.push_back("PRAGMA optimize");
    c.execute("PRAGMA wal_checkpoint(PASSIVE);");
    ops.push_back("wal_checkpoint(PASSIVE)");
    const std::int64_t pages = pragma_int(c, "PRAGMA page_count;");
    const std::int64_t free_pages = pragma_int(c, "PRAGMA freelist_count;");
    if (pages > 0 && static_cast<double>(free_pages) >
                         SQLITE_AUTO_VACUUM_FREE_SHARE * static_cast<double>(pages)) {
      c.execute("PRAGMA wal_checkpoint(TRUNCATE);");
      c.execute("VACUUM;");
      c.execute("PRAGMA wal_checkpoint(TRUNCATE);");
      ops.push_back("wal_checkpoint(TRUNCATE)");
      ops.push_back("VACUUM");
    }
    c.shrink_memory();
    ops.push_back("PRAGMA shrink_memory");
  });
}

// ANALYZE of one table; a lost connection on the first attempt gets one more after the idle
// connections are closed.
void analyze_table(SignalDatabase& db, const std::string& table) {
  const std::string sql = "ANALYZE NO_WRITE_TO_BINLOG TABLE " + table;
  for (int attempt = 1;; ++attempt) {
    try {
      db.with_conn([&](Connection& c) { c.execute(sql); });
      return;
    } catch (const std::exception& e) {
      if (attempt >= 2 || !storage::is_mysql_disconnect_error(e)) throw;
    }
    db.close_all_connections();
    std::this_thread::sleep_for(ANALYZE_RETRY_PAUSE);
  }
}

void mysql_optimize(SignalDatabase& db, bool automatic, double cutoff,
                    std::optional<double> presence_cutoff, Json& ops) {
  db.clear_caches_and_shrink(false);
  const PruneLimits& limits = automatic ? MYSQL_AUTO_PRUNE : MYSQL_MANUAL_PRUNE;
  const std::int64_t pruned = prune_in_chunks(db, kChangeEvents, limits, cutoff, true);
  if (pruned > 0) ops.push_back(fmt::format("PRUNED {} old change_events", pruned));
  if (presence_cutoff) {
    const std::int64_t events = prune_in_chunks(db, kPresenceEvents, limits, *presence_cutoff, true);
    if (events > 0) ops.push_back(fmt::format("PRUNED {} old presence_events", events));
  }
  if (automatic) {
    ops.push_back("CACHE_RELIEF + INNODB_ONLINE_SKIP_ANALYZE");
    return;
  }
  for (std::string_view name : storage::ALL_DB_TABLES) {
    const std::string table(name);
    analyze_table(db, table);
    ops.push_back("ANALYZE " + table);
  }
}

}  // namespace

Json optimize_db(SignalDatabase& db, MemoryGovernor& governor, bool automatic, int retain_days) {
  const auto started = std::chrono::steady_clock::now();
  const double now = now_epoch();
  const double cutoff =
      now - (retain_days > 0 ? retain_days * 86400.0 : CHANGE_LOG_RETENTION_SEC);
  std::optional<double> presence_cutoff;
  if (retain_days > 0) presence_cutoff = cutoff;
  Json ops = Json::array();
  if (db.is_mysql()) {
    mysql_optimize(db, automatic, cutoff, presence_cutoff, ops);
  } else {
    // Presence events go first, in short chunks outside any long hold of the write lock.
    if (presence_cutoff) {
      const std::int64_t events =
          prune_in_chunks(db, kPresenceEvents, SQLITE_AUTO_PRUNE, *presence_cutoff, false);
      if (events > 0) ops.push_back(fmt::format("PRUNED {} old presence_events", events));
    }
    if (automatic) {
      sqlite_auto(db, cutoff, ops);
    } else {
      sqlite_manual(db, cutoff, ops);
    }
  }
  const double ms = round_to(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
      2);
  const std::string at = utc_now_iso();
  db.record_optimize(db.db_version(), at, ms);
  return Json{{"ok", true},
              {"backend", db.backend()},
              {"operations", std::move(ops)},
              {"elapsed_ms", ms},
              {"optimized_at", at},
              {"optimize_runs", db.optimize_stats().runs},
              {"perf", storage::get_perf_stats(db, governor)}};
}

void register_optimize_tasks(ServerTaskManager& mgr, std::shared_ptr<storage::SignalDatabase> db,
                             std::shared_ptr<MemoryGovernor> governor, int retain_days) {
  auto task = [db, governor, retain_days](bool automatic) {
    return [db, governor, automatic, retain_days](const Json&) {
      TaskOutcome out;
      out.result = optimize_db(*db, *governor, automatic, retain_days);
      out.summary = fmt::format("{} {} in {} ms", automatic ? "Auto-optimized" : "Optimized",
                                to_upper(db->backend()),
                                py_float_repr(out.result["elapsed_ms"].get<double>()));
      out.event = TaskEvent{"optimize", Json{{"auto", automatic}}, false};
      return out;
    };
  };
  mgr.register_task("DB_OPTIMIZE", task(false));
  mgr.register_task("AUTO_OPTIMIZE", task(true));
}

}  // namespace quellor::maintenance
