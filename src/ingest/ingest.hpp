// The write path: one payload from a node becomes, in one transaction, node rows, sweep
// numbers, one upserted `signals` row per signal, change events and presence events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "storage/signal_database.hpp"

namespace quellor::ingest {

// One presence event as written by an ingest call (for alerts once the call has committed).
struct PresenceEvent {
  std::string type;  // "DISAPPEARED" or "RETURNED"
  std::string node_id;
  double freq_mhz = 0.0;
  double event_epoch = 0.0;  // the stored row's event_epoch
  std::string band;
  std::string match_tag;
};

struct IngestResult {
  std::int64_t processed = 0;        // detections that normalized to a valid record
  std::int64_t coalesced = 0;        // merged records = distinct signals written
  std::int64_t skipped_invalid = 0;  // detection objects without a usable frequency
  double elapsed_ms = 0.0;
  double records_per_sec = 0.0;
  // The payload listed its detections in a `signals` array with no element (an empty sweep).
  // Not part of to_json().
  bool empty_signal_list = false;
  // Presence events the call wrote, by type. Not part of to_json().
  std::int64_t disappeared_events = 0;
  std::int64_t returned_events = 0;
  // The presence events the call wrote, in insertion order. Not part of to_json().
  std::vector<PresenceEvent> presence_events;
  Json to_json() const;
};

// How the ingest sends its upserts and events to MySQL/MariaDB. The results are the same row
// for row; tests compare the three.
enum class MysqlWrites {
  kBatched,   // parameter arrays where the server takes them (MariaDB), else multi-row statements
  kMultiRow,  // multi-row statements, also on MariaDB
  kRowByRow,  // one execution per row
};

// Seams of the ingest path (tests). Every member may be empty.
struct IngestHooks {
  // Called inside the transaction after each chunk of upserts (0-based); a throw rolls the
  // whole call back. Tests use it to inject failures.
  std::function<void(std::size_t chunk)> after_upsert_chunk;
  MysqlWrites mysql_writes = MysqlWrites::kBatched;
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

struct Batch;

// A body normalized and merged, not yet written (see prepare_text). Move-only.
class PreparedBatch {
 public:
  PreparedBatch();
  PreparedBatch(PreparedBatch&&) noexcept;
  PreparedBatch& operator=(PreparedBatch&&) noexcept;
  ~PreparedBatch();

 private:
  friend PreparedBatch prepare_text(std::string text);
  friend IngestResult write_prepared(storage::SignalDatabase& db, PreparedBatch&& prepared,
                                     const IngestHooks& hooks);
  std::unique_ptr<Batch> batch_;  // null: nothing to do (an empty object)
  IngestResult result_;
  std::chrono::steady_clock::time_point started_;
};

// The part of ingest_text that needs no database: parses, normalizes and merges a body text,
// then releases the text. An empty text reads as {} (nothing to write). CPU work only; throws
// ClientBadRequestError for a malformed body or a payload of no known shape.
PreparedBatch prepare_text(std::string text);
// The rest: writes a prepared batch (see ingest()). `prepared` is consumed.
IngestResult write_prepared(storage::SignalDatabase& db, PreparedBatch&& prepared,
                            const IngestHooks& hooks = {});

// Ingests a body given as JSON text (trimmed, as the request layer decodes it) with the same
// results as ingest(parse_json_text(text)), but without ever holding the detection list as a
// document: records are parsed one at a time while they are normalized, and the text is
// released before the transaction. Also throws ClientBadRequestError "Malformed JSON: …".
IngestResult ingest_text(storage::SignalDatabase& db, std::string text,
                         const IngestHooks& hooks = {});

}  // namespace quellor::ingest
