// Sweep numbering and presence events of the ingest transaction: each node's sweep number and
// completed sweep, the empty sweep, the completed-sweep DISAPPEARED rule and the per-record
// DISAPPEARED/RETURNED transitions. Every function runs inside the ingest transaction (write
// lock held) on its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/merge.hpp"
#include "storage/connection.hpp"
#include "storage/signal_database.hpp"

namespace quellor::ingest {

// A node's sweep state before and after one batch.
struct NodeSweep {
  std::string node_id;
  std::int64_t cur = 0;             // stored sweep number before the batch
  std::int64_t new_sweep = 0;       // sweep number after the batch
  std::int64_t prev_completed = 0;  // completed sweep before the batch
  std::int64_t new_completed = 0;   // completed sweep after the batch
};

// The batch-level inputs of sweep numbering.
struct SweepInputs {
  std::optional<std::int64_t> explicit_sweep;  // only when above 0
  bool sweep_complete = false;
  double now_ep = 0.0;
  std::string now_iso;
  int gone_after_sweeps = 3;  // K, at least 1
  double gone_min_sec = 0.0;  // M
};

// The stored state of a signal, read before the upserts.
struct PriorState {
  double power_db = -85.0;
  std::int64_t sweep = 0;
  std::string status = "ACTIVE";  // upper case
  std::string last_seen;
  double last_seen_epoch = 0.0;
};

// Presence event rows in insert-parameter order (see sql::kInsertPresenceEvent).
using EventRows = std::vector<storage::Params>;

// Decides the new sweep number and completed sweep of a node with records in this batch,
// stores them (nodes row and in-memory maps) and returns the state. `recs` are the node's
// merged records.
NodeSweep advance_node_sweep(storage::Connection& conn, storage::SignalDatabase& db,
                             const std::string& node_id,
                             const std::vector<const MergedRecord*>& recs, const SweepInputs& in);

// A sweep with nothing heard: the node is upserted without position, advances one sweep (or to
// the explicit number), completes it, and the signals that now reach K missed sweeps are
// appended to `events` as DISAPPEARED.
NodeSweep advance_empty_sweep(storage::Connection& conn, storage::SignalDatabase& db,
                              const std::string& node_id, const SweepInputs& in,
                              EventRows& events);

// Appends one DISAPPEARED per signal of the node that newly reached K missed completed sweeps
// when the completed sweep rose from `prev_completed` to `new_completed` (window
// (prev - K, new - K]), skipping faded signals and, with M > 0, recent ones.
void collect_completed_sweep_disappeared(storage::Connection& conn, const std::string& node_id,
                                         std::int64_t prev_completed, std::int64_t new_completed,
                                         const SweepInputs& in, EventRows& events);

// Appends the DISAPPEARED/RETURNED events of one merged record whose signal already had a row.
void collect_record_transitions(const MergedRecord& m, const PriorState& old,
                                const NodeSweep& node, const SweepInputs& in, EventRows& events);

}  // namespace quellor::ingest
