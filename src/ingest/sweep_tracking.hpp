// Sweep numbering and presence events of the ingest transaction: each node's sweep number and
// completed sweep, the empty sweep, the completed-sweep DISAPPEARED rule and the per-record
// DISAPPEARED/RETURNED transitions. Every function runs inside the ingest transaction (write
// lock held) on its connection.
//
// Sweep numbers only grow and saturate at MAX_SAFE_BIGINT. A node whose own numbers (pass
// numbers or explicit sweep numbers) fall far below its stored sweep has restarted its
// numbering (its software restarted): from then on an offset carries its numbers on from the
// stored sweep, so its sweeps keep growing and what it hears stays in the latest sweep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/merge.hpp"
#include "ingest/presence_log.hpp"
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
  std::int64_t pass_offset = 0;     // added to the node's own pass numbers

  // The sweep in which a record of this node was heard: its pass number carried on by the
  // offset when it sent one, else the node's new sweep.
  std::int64_t record_sweep(const NormalizedRecord& r) const;
};

// Sweep arithmetic that saturates at MAX_SAFE_BIGINT (operands at least 0).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// How far below the stored sweep a node's own number must fall to count as a restart of its
// numbering rather than a late flush: max(kNumberingRestartMargin, 2 K).
inline constexpr std::int64_t kNumberingRestartMargin = 10;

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
  std::optional<double> avg_base;  // the stored average, else the stored power (NULL: none)
  double hits = 1.0;               // the stored hits (NULL read as 1)
  std::int64_t sweep = 0;
  std::string status = "ACTIVE";  // upper case
  std::string last_seen;
  double last_seen_epoch = 0.0;
};

// Decides the new sweep number and completed sweep of a node with records in this batch,
// stores them (nodes row and in-memory maps) and returns the state. `recs` are the node's
// merged records.
NodeSweep advance_node_sweep(storage::Connection& conn, storage::SignalDatabase& db,
                             const std::string& node_id,
                             const std::vector<const MergedRecord*>& recs, const SweepInputs& in);

// A sweep with nothing heard: the node is upserted without position, advances one sweep (or to
// the explicit number), completes it, and the signals that now reach K missed sweeps are
// queued in `log` as DISAPPEARED.
NodeSweep advance_empty_sweep(storage::Connection& conn, storage::SignalDatabase& db,
                              const std::string& node_id, const SweepInputs& in, PresenceLog& log);

// Queues one DISAPPEARED per signal of the node that newly reached K missed completed sweeps
// when the completed sweep rose from `prev_completed` to `new_completed` (window
// (prev - K, new - K]), skipping faded signals, with M > 0 recent ones, and signals already
// logged as missing (after a restart the completed sweep is estimated low, so a window can
// come round again).
void collect_completed_sweep_disappeared(storage::Connection& conn, const std::string& node_id,
                                         std::int64_t prev_completed, std::int64_t new_completed,
                                         const SweepInputs& in, PresenceLog& log);

// Queues the DISAPPEARED/RETURNED events of one merged record whose signal already had a row.
// A return is always preceded by a logged DISAPPEARED: when none is logged (the crossing
// happened in this very batch, was held back by M, or the signal was stored faded without an
// event), one dated at the old last detection comes first. A record heard in a sweep that is
// itself K or more completed sweeps old (a late flush) is no return.
void collect_record_transitions(const MergedRecord& m, const PriorState& old, const NodeSweep& node,
                                const SweepInputs& in, PresenceLog& log);

}  // namespace quellor::ingest
