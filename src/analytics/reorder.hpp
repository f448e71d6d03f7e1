// The operator's manual order of signals (`signals.sort_order`): a full order by ids, or a
// one-step move of one signal that renumbers every signal densely 1..n.
#pragma once

#include <cstdint>
#include <vector>

#include "common/json.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {

// Reads the ids of `ordered_ids`: integral numbers and texts of decimal digits (optional sign,
// surrounding white space) pass, other numbers are truncated toward zero. Throws
// ClientBadRequestError "ordered_ids must contain integers: <detail>" for any other element.
std::vector<std::int64_t> parse_ordered_ids(const Json& ordered_ids);

// Applies a reorder request (a JSON object), under the write lock in one write transaction,
// then increments the database version:
//  - {"ordered_ids": [...]}: the signal named at 1-based position i gets sort_order i; unknown
//    ids are ignored, unnamed signals keep theirs. Returns {"ok": true, "reordered": <count>}.
//  - {"id": n, "direction": "up"|"down"|"top"|"bottom"}: moves the signal one step, or to the
//    front or the end, in the order (sort_order, id), then renumbers all signals 1..n (also
//    when nothing moved). Returns {"ok": true, "id": n, "direction": <direction>}.
// Client faults throw ClientBadRequestError (nothing written); database errors roll back and
// pass on. Thread-safe.
Json reorder_signals(storage::SignalDatabase& db, const Json& payload);

}  // namespace quellor::analytics
