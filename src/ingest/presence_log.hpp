// The presence events of one ingest transaction, kept alternating per signal.
//
// For one node and frequency bucket, presence events alternate: never two DISAPPEARED without
// a RETURNED between them, never a RETURNED without a DISAPPEARED before it. The sweep rules
// decide transitions from sweep numbers and statuses, which a server restart (the completed
// sweep is then estimated), a node that restarts its numbering or a late flush can mislead;
// this log asks the stored history (the latest event of the signal, by insertion order) and
// the events already queued in this batch before it accepts an event, so the alternation
// holds whatever the cause.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "storage/connection.hpp"

namespace quellor::ingest {

inline constexpr std::string_view kDisappeared = "DISAPPEARED";
inline constexpr std::string_view kReturned = "RETURNED";

class PresenceLog {
 public:
  // `conn` is the open ingest transaction's connection; it must outlive the log.
  explicit PresenceLog(storage::Connection& conn) : conn_(conn) {}

  // True when the latest event of the signal (queued in this batch, else stored) is a
  // DISAPPEARED, i.e. the signal is logged as missing. One indexed query per signal and batch.
  bool logged_missing(const std::string& node_id, std::int64_t bucket);

  // Reads the latest stored event of many signals of one node at once (400 buckets per query),
  // so that the logged_missing() calls for them that follow need no query of their own.
  void prefetch(const std::string& node_id, const std::vector<std::int64_t>& buckets);

  // Queues one event row in insert-parameter order (see sql::kInsertPresenceEvent). Callers
  // check logged_missing() first: a DISAPPEARED only when it is false, a RETURNED only when
  // it is true.
  void add(storage::Params row);

  std::vector<storage::Params>& rows() { return rows_; }
  // Events queued so far, by type.
  std::int64_t disappeared() const { return disappeared_; }
  std::int64_t returned() const { return returned_; }

 private:
  storage::Connection& conn_;
  std::map<std::pair<std::string, std::int64_t>, bool> missing_;  // per signal, as of now
  std::vector<storage::Params> rows_;
  std::int64_t disappeared_ = 0;
  std::int64_t returned_ = 0;
};

}  // namespace quellor::ingest
