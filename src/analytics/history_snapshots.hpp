// History snapshots: the aggregate state of the `signals` table frozen at one moment (totals,
// per match tag, per node, per node and match tag) and optionally a copy of every signal row
// (the archive), stored in the five history tables; and the listing of the stored headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/constants.hpp"
#include "common/json.hpp"

namespace quellor::storage {
class SignalDatabase;
}

namespace quellor::analytics {

// Ids per archive range of a table snapshot: each range is one insert-from-select statement.
inline constexpr std::int64_t SNAPSHOT_ARCHIVE_RANGE_IDS = 5000;
// In-memory archive rows per batched insert.
inline constexpr std::size_t SNAPSHOT_ARCHIVE_BATCH_ROWS = 5000;
// Widths of the header's label and source columns (VARCHAR on MySQL); longer texts are cut to
// their first so many code points on both backends.
inline constexpr std::size_t SNAPSHOT_LABEL_WIDTH = 255;
inline constexpr std::size_t SNAPSHOT_SOURCE_WIDTH = 64;
// Pause before the single retry after a lost MySQL connection.
inline constexpr std::chrono::milliseconds SNAPSHOT_RETRY_PAUSE{100};
// Pause between two archive ranges, so that writers queued on the write lock get it in
// between (the lock is not fair: a thread that re-locks at once would usually win).
inline constexpr std::chrono::milliseconds SNAPSHOT_RANGE_PAUSE{1};

inline constexpr std::string_view SNAPSHOT_SKIPPED_REASON = "No signals available to snapshot.";
inline constexpr std::int64_t DEFAULT_SNAPSHOT_LIST_LIMIT = 100;
inline constexpr std::int64_t MAX_SNAPSHOT_LIST_LIMIT = 500;

// Stores one history snapshot and returns its result:
//   stored  {"ok": true, "snapshot_id", "label", "created_at", "total_signals", "total_hits",
//            "unique_matches", "unique_nodes"}
//   skipped {"ok": false, "skipped": true, "reason": SNAPSHOT_SKIPPED_REASON} when there are no
//            rows; then nothing is written and the database version does not change.
//
// The moment is `created_epoch` (else now); `created_at` its UTC text. The label is `label`
// trimmed, or "Snapshot <created_at>" when `label` is empty (a label of blanks is stored
// empty). `source` is stored upper-cased.
//
// Rows from the table (`custom_rows` null): four grouped aggregate queries on one pooled
// connection, without the write lock or a transaction; a row is receiving when its status is
// not a faded word and it was seen at most max(1, active_window_sec) seconds before the moment.
// Rows given in memory (`custom_rows`, JSON objects of signal columns): each row classified by
// the reception rule at the moment with `active_window_sec`; per-node figures from the row
// statistics accumulator. Nothing is read from the table.
//
// Writes: the header and the aggregate rows in one write transaction; then, with
// `archive_signals`, the archive: table rows copied inside the database in consecutive ranges
// of SNAPSHOT_ARCHIVE_RANGE_IDS ids, each its own short write transaction; in-memory rows in
// one write transaction. Finally the database version is incremented and the last snapshot
// version set to the new value.
//
// Errors: database errors are passed on. An error in the aggregation or in the header write
// stores nothing. An error during the archive leaves the header, the aggregate rows and the
// ranges already copied committed; the version and the last snapshot version are still moved
// on, and the error is passed on. On MySQL the aggregation, and separately the writing, get one
// retry after a lost-connection error (idle pooled connections closed, SNAPSHOT_RETRY_PAUSE);
// a retry after the header committed resumes at what failed (the archive range that failed,
// under the same snapshot id) and never stores a second header.
//
// Thread-safe; snapshots may run concurrently, each with its own id. Precondition: not called
// inside a write transaction or a connection pin of the calling thread.
Json store_history_snapshot(storage::SignalDatabase& db, std::string_view label = "",
                            std::string_view source = "MANUAL",
                            double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC,
                            std::optional<double> created_epoch = std::nullopt,
                            const std::vector<Json>* custom_rows = nullptr,
                            bool archive_signals = true);

// The stored headers, every column, newest first (created_epoch, then id, descending), at most
// `limit` clamped to 1..MAX_SNAPSHOT_LIST_LIMIT. Reads on a pooled connection; database errors
// are passed on. Thread-safe.
Json list_history_snapshots(storage::SignalDatabase& db,
                            std::int64_t limit = DEFAULT_SNAPSHOT_LIST_LIMIT);

}  // namespace quellor::analytics
