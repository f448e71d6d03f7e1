// Marking signals as passed: one signal by id, or every signal not heard for a given time. The
// one explicit write that changes a signal's reception state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.hpp"

namespace quellor::storage {
class SignalDatabase;
}

namespace quellor::ingest {

inline constexpr double DEFAULT_MARK_PASSED_OLDER_THAN_SEC = 300.0;
// The smallest age a stale signal must have, whatever the caller asks.
inline constexpr double MIN_MARK_PASSED_OLDER_THAN_SEC = 1.0;

// How the MySQL stale marking is split into autocommitted rounds. Only tests change it.
struct MarkPassedRounds {
  std::int64_t rows_per_round = 5000;
  int max_rounds = 100;
  std::chrono::milliseconds pause{20};  // between two full rounds
};

struct MarkPassedResult {
  std::int64_t marked_passed = 0;
  // Rows changed by each statement, in order (one entry on SQLite and for a single id).
  std::vector<std::int64_t> statement_counts;

  // {"ok": true, "marked_passed": n}
  Json to_json() const;
};

// Sets status 'PASSED' and returns how many rows changed.
//
// With `signal_id` above 0: only that row, when its status is not 'PASSED' already (an unknown
// id or an already passed signal changes nothing). Otherwise every row with last_seen_epoch
// below now - max(1, older_than_sec) whose status is not 'PASSED' (NULL status is not matched).
//
// Holds the write lock for the whole run. SQLite and the single id: one transaction. MySQL
// stale marking: autocommitted `LIMIT rows_per_round` statements on one lent connection until
// one changes fewer rows or max_rounds ran, pausing between rounds, so no statement holds a
// long transaction; rounds committed before an error stay committed. The database version is
// incremented after a successful run, and also when a failing MySQL run had committed rows.
// Database errors are passed on. `now_ep` defaults to the current time.
// Precondition: not called inside a write transaction of the same thread.
MarkPassedResult mark_passed_signals(storage::SignalDatabase& db,
                                     double older_than_sec = DEFAULT_MARK_PASSED_OLDER_THAN_SEC,
                                     std::optional<std::int64_t> signal_id = std::nullopt,
                                     std::optional<double> now_ep = std::nullopt,
                                     const MarkPassedRounds& rounds = {});

}  // namespace quellor::ingest
