// The clean and its task.
#include "maintenance/archive_clean.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>

#include "analytics/history_snapshots.hpp"
#include "common/clock.hpp"
#include "common/lenient.hpp"
#include "maintenance/db_optimize.hpp"
#include "storage/schema.hpp"
#include "storage/signal_database.hpp"

namespace quellor::maintenance {
namespace {

using storage::Connection;
using storage::SignalDatabase;

// A key that is absent gives the default; a key that is present is judged by counts_as_true
// whatever its type, so the default no longer plays a part.
bool param_flag(const Json& params, const char* key, bool def) {
  auto it = params.find(key);
  return it == params.end() ? def : counts_as_true(*it);
}

// Deletes the rows and, on SQLite, the id counters; returns the node ids that were stored.
std::set<std::string> delete_rows(Connection& c, bool sqlite, bool purge_history) {
  std::set<std::string> nodes;
  // The ids are read before the deletes, since the emptied table could no longer name them. Ids
  // not stored as text are passed over.
  for (const storage::Row& r : c.execute("SELECT node_id FROM nodes").rows) {
    if (r[0].is_text()) nodes.insert(r[0].text());
  }
  std::vector<std::string> tables = {"signals", "nodes"};
  if (purge_history)
    tables.insert(tables.end(), std::begin(HISTORY_TABLES), std::end(HISTORY_TABLES));
  for (const std::string& t : tables) c.execute("DELETE FROM " + t);
  // SQLite creates sqlite_sequence only once a table with AUTOINCREMENT exists. Deleting from it
  // without this check would raise an error and roll back the whole transaction.
  if (sqlite && !c.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name = "
                           "'sqlite_sequence'")
                     .rows.empty()) {
    for (const std::string& t : tables)
      c.execute("DELETE FROM sqlite_sequence WHERE name = ?", {t});
  }
  return nodes;
}

}  // namespace

Json clear_all(SignalDatabase& db, bool archive_before_clean, bool purge_history, bool vacuum) {
  Json archived = nullptr;
  // A purge empties history_snapshots as well, so a snapshot stored here would be deleted again a
  // moment later.
  if (archive_before_clean && !purge_history) {
    Json snap =
        analytics::store_history_snapshot(db, "Pre-Clean Archive " + utc_now_iso(), "PRE_CLEAN");
    // Without a true "ok" the result stays null and the clean still goes on.
    if (snap.value("ok", false)) archived = std::move(snap);
  }

  std::lock_guard lock(db.write_lock());
  db.clear_caches_and_shrink(true);
  const bool sqlite = !db.is_mysql();
  std::set<std::string> nodes =
      db.write_txn([&](Connection& c) { return delete_rows(c, sqlite, purge_history); });
  // Sweep numbers are kept per node in memory next to the nodes rows; with the rows gone they
  // would carry the old numbering on, so they are forgotten with them. Ingest changes them only
  // under the write lock, which is held here.
  for (const auto& [node, sweep] : db.node_completed_sweeps()) nodes.insert(node);
  // The ids from the table and from memory are joined first and reset in a loop of their own, so
  // the sweep memory is not changed while it is being walked. A node known to only one of the two
  // is covered too.
  for (const std::string& node : nodes) db.restore_node_sweep_memory(node, {});

  if (vacuum) {
    if (sqlite) {
      // VACUUM fails inside a transaction, which is why this runs through with_conn and not
      // write_txn.
      db.with_conn([](Connection& c) {
        c.execute("PRAGMA wal_checkpoint(TRUNCATE);");
        c.execute("VACUUM;");
        c.shrink_memory();
      });
    } else {
      for (std::string_view table : storage::ALL_DB_TABLES) {
        db.with_conn([&](Connection& c) { c.execute("OPTIMIZE TABLE " + std::string(table)); });
      }
    }
  }
  db.bump_db_version();
  return Json{{"ok", true},
              {"cleared", true},
              {"purged_history", purge_history},
              {"archived_snapshot", std::move(archived)},
              {"vacuumed", vacuum}};
}

void register_clean_task(ServerTaskManager& mgr, std::shared_ptr<SignalDatabase> db) {
  // The lambda holds its own shared_ptr, so the database lives at least as long as the registered
  // task.
  mgr.register_task(CLEAN_TASK, [db](const Json& params) {
    TaskOutcome out;
    out.result =
        clear_all(*db, param_flag(params, "archive_before_clean", true),
                  param_flag(params, "purge_history", false), param_flag(params, "vacuum", true));
    const Json& snap = out.result["archived_snapshot"];
    // The snapshot is either an object or null, and a purge never has one, so the three summaries
    // exclude each other.
    if (snap.is_object()) {
      out.summary = fmt::format("Archived Snapshot #{} & cleaned DB",
                                snap["snapshot_id"].get<std::int64_t>());
    } else if (out.result["purged_history"].get<bool>()) {
      out.summary = "Cleaned DB + purged history";
    } else {
      out.summary = "Cleaned DB";
    }
    out.event = TaskEvent{"clear", Json::object(), true};
    return out;
  });
}

}  // namespace quellor::maintenance
