// The write path: one payload from a node becomes, in one transaction, node rows, sweep
// numbers, one upserted `signals` row per signal, change events and presence events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "storage/signal_database.hpp"

namespace quellor::ingest {

struct IngestResult {
  std::int64_t processed = 0;        // detections that normalized to a valid record
  std::int64_t coalesced = 0;        // merged records = distinct signals written
  std::int64_t skipped_invalid = 0;  // detection objects without a usable frequency
  double elapsed_ms = 0.0;
  double records_per_sec = 0.0;
  Json to_json() const;
};

// Seams of the ingest path (tests). Every member may be empty.
struct IngestHooks {
  // Called inside the transaction after each chunk of upserts (0-based); a throw rolls the
  // whole call back. Tests use it to inject failures.
  std::function<void(std::size_t chunk)> after_upsert_chunk;
};

inline constexpr std::size_t PRIOR_STATE_BUCKETS_PER_QUERY = 400;
inline constexpr std::size_t WRITE_BATCH_ROWS = 5000;

// Ingests one decoded payload. Throws ClientBadRequestError for a payload of no known shape
// (nothing written) and passes database errors on after rolling back (on MySQL the transaction
// is retried once after the idle connections are closed). Thread-safe: the transaction runs
// under the database's write lock. The per-node sweep maps are restored when a transaction
// fails, so a retry starts from the same state.
IngestResult ingest(storage::SignalDatabase& db, const Json& payload,
                    const IngestHooks& hooks = {});

}  // namespace quellor::ingest
