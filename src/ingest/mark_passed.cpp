// Marking signals as passed on SQLite (one transaction) and MySQL (bounded autocommit rounds).
#include "ingest/mark_passed.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "storage/signal_database.hpp"

namespace quellor::ingest {
namespace {

constexpr const char* kMarkOne =
    "UPDATE signals SET status = 'PASSED' WHERE id = ? AND (status IS NULL OR status <> 'PASSED')";
constexpr const char* kMarkStale =
    "UPDATE signals SET status = 'PASSED' WHERE last_seen_epoch < ? AND status <> 'PASSED'";
constexpr const char* kMarkStaleRound =
    "UPDATE signals SET status = 'PASSED' WHERE last_seen_epoch < ? AND status <> 'PASSED' "
    "LIMIT ?";

// One transaction; returns the rows changed.
std::int64_t run_in_transaction(storage::SignalDatabase& db, const char* sql,
                                const storage::Params& params) {
  return db.write_txn(
      [&](storage::Connection& conn) { return conn.execute(sql, params).rowcount; });
}

// Autocommitted rounds under the write lock, on one lent connection. Adds each round's count
// to `out` as it commits, so a failure leaves the committed part visible to the caller.
void run_mysql_rounds(storage::SignalDatabase& db, double cutoff, const MarkPassedRounds& rounds,
                      MarkPassedResult& out) {
  db.with_conn([&](storage::Connection& conn) {
    // A lent connection has no open transaction and is in autocommit mode, so every round
    // commits on its own.
    for (int round = 0; round < rounds.max_rounds; ++round) {
      const std::int64_t changed =
          conn.execute(kMarkStaleRound, {cutoff, rounds.rows_per_round}).rowcount;
      out.statement_counts.push_back(changed);
      out.marked_passed += changed;
      if (changed < rounds.rows_per_round) break;
      if (round + 1 < rounds.max_rounds) std::this_thread::sleep_for(rounds.pause);
    }
  });
}

}  // namespace

Json MarkPassedResult::to_json() const {
  return Json{{"ok", true}, {"marked_passed", marked_passed}};
}

MarkPassedResult mark_passed_signals(storage::SignalDatabase& db, double older_than_sec,
                                     std::optional<std::int64_t> signal_id,
                                     std::optional<double> now_ep, const MarkPassedRounds& rounds) {
  assert(rounds.rows_per_round > 0 && rounds.max_rounds > 0);
  MarkPassedResult out;
  std::lock_guard lock(db.write_lock());

  if (signal_id && *signal_id > 0) {
    out.marked_passed = run_in_transaction(db, kMarkOne, {*signal_id});
    out.statement_counts.push_back(out.marked_passed);
    db.bump_db_version();
    return out;
  }

  // NaN and anything below the floor give the floor.
  const double age = std::max(MIN_MARK_PASSED_OLDER_THAN_SEC, older_than_sec);
  const double cutoff = now_ep.value_or(now_epoch()) - age;
  if (!db.is_mysql()) {
    out.marked_passed = run_in_transaction(db, kMarkStale, {cutoff});
    out.statement_counts.push_back(out.marked_passed);
    db.bump_db_version();
    return out;
  }

  try {
    run_mysql_rounds(db, cutoff, rounds, out);
  } catch (...) {
    // The committed rounds changed data that caches and the scheduler must see.
    if (out.marked_passed > 0) db.bump_db_version();
    throw;
  }
  db.bump_db_version();
  return out;
}

}  // namespace quellor::ingest
