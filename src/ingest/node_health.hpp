// Node health: whether a receiver node counts as online, decided at read time from its stored
// `nodes` row (heartbeat time, sweep time, last-seen text, status word) and the node timeout.
//
// Nothing is kept in memory: the ingest transaction stores the heartbeat in `nodes` and every
// view recomputes health with its own reference time. Two forms exist and agree on the
// heartbeat rule: the node health map (read in C++, with a last-seen text fallback) and the
// node-online SQL condition that views put inside their queries.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "storage/connection.hpp"

namespace quellor::storage {
class SignalDatabase;
}

namespace quellor::ingest {

inline constexpr std::string_view NODE_STATUS_ONLINE = "ONLINE";
inline constexpr std::string_view NODE_STATUS_OFFLINE = "OFFLINE";

// Stored node status words (compared in upper case) that force a node offline whatever its
// heartbeat.
inline constexpr std::array<std::string_view, 4> OFFLINE_NODE_STATUSES = {"OFFLINE", "FAILED",
                                                                          "ERROR", "DISCONNECTED"};

// True when `status` upper-cased (ASCII) is one of the offline words; a missing status reads as
// "ONLINE".
bool is_offline_node_status(std::optional<std::string_view> status);

// The health of one node at a reference time.
struct NodeHealthRecord {
  std::string node_id;
  bool online = false;
  std::optional<double> heartbeat_age_sec;  // rounded to 1 decimal; nullopt: no heartbeat known
  double last_heartbeat_epoch = 0.0;        // the heartbeat time used; 0.0 when none is known

  std::string_view node_status() const { return online ? NODE_STATUS_ONLINE : NODE_STATUS_OFFLINE; }
  // {node_id, online, node_status, heartbeat_age_sec, last_heartbeat_epoch} in that order.
  Json to_json() const;
};

// Node id -> health, in ascending byte order of the id (the same on both backends).
using NodeHealthMap = std::map<std::string, NodeHealthRecord, std::less<>>;

// The stored facts of one node that its health is decided from.
struct NodeHeartbeatFacts {
  std::optional<std::string> status;  // nullopt: NULL
  std::string last_seen;              // "" when NULL
  double last_sweep_epoch = 0.0;      // NULL read as 0
  double last_heartbeat_epoch = 0.0;  // NULL read as 0
};

// Decides one node's health. The heartbeat time is last_heartbeat_epoch, else (when that is
// <= 0) last_sweep_epoch, else (when that is <= 0 too) the epoch of a non-empty last_seen text
// read with parse_timestamp (unreadable: 0). The node is offline when its status is an offline
// word; otherwise online when node_timeout_sec <= 0; otherwise online exactly when a heartbeat
// is known and its age (unrounded, at least 0) is at most node_timeout_sec. Pure.
NodeHealthRecord classify_node_health(std::string node_id, const NodeHeartbeatFacts& facts,
                                      double now_ep, double node_timeout_sec);

// Reads every `nodes` row on `conn` (no lock taken) and classifies it at `now_ep` (the current
// time when nullopt). A NULL node id reads as "node-1". Database errors are passed on.
NodeHealthMap get_node_health_map(storage::Connection& conn, double node_timeout_sec,
                                  std::optional<double> now_ep = std::nullopt);
// As above on a connection lent by `db`, with the database's node timeout.
NodeHealthMap get_node_health_map(storage::SignalDatabase& db,
                                  std::optional<double> now_ep = std::nullopt);

// The map as a JSON object: node id -> record, in the map's order.
Json node_health_map_json(const NodeHealthMap& map);

// A piece of SQL with its positional `?` parameters, to be spliced into a larger statement
// (parameters in the order their `?` appear in `sql`).
struct SqlFragment {
  std::string sql;
  storage::Params params;
};

// The node-online condition for a query that joins `nodes` under the alias `nodes_alias`: the
// node's heartbeat time (last_heartbeat_epoch when above 0, else last_sweep_epoch, NULL read as
// 0) is at least ref_epoch - node_timeout_sec, and its status upper-cased (NULL read as
// "ONLINE") is not an offline word. Unlike the health map it has no last-seen text fallback.
// A signal whose node row is missing (LEFT JOIN) fails it. The reference time is bound, never
// written into the text, so the text is the same for every call with the same alias.
// Precondition: `nodes_alias` is a plain SQL identifier chosen by the code
// ([A-Za-z_][A-Za-z0-9_]*); anything else throws std::invalid_argument.
SqlFragment node_online_condition(std::string_view nodes_alias, double ref_epoch,
                                  double node_timeout_sec);

// Whether views isolate offline nodes: only while the node timeout is above 0 and the request
// did not ask to include offline nodes.
constexpr bool node_isolation_applies(double node_timeout_sec, bool include_offline) {
  return node_timeout_sec > 0.0 && !include_offline;
}

}  // namespace quellor::ingest
