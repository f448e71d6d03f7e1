// Node health map and the node-online SQL condition.
#include "ingest/node_health.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/clock.hpp"
#include "common/rounding.hpp"
#include "storage/row_readers.hpp"
#include "common/text.hpp"
#include "common/timestamps.hpp"
#include "storage/signal_database.hpp"

namespace quellor::ingest {
namespace {

constexpr std::string_view kDefaultNodeId = "node-1";

// Accepts ASCII letters, digits and underscores with no leading digit. Quotes, dots and spaces are
// refused, as is an empty name.
bool is_plain_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// A column value as the text a time reader expects ("" for NULL).
std::string value_text(const storage::Value& v) {
  if (v.is_null()) return {};
  if (v.is_text()) return v.text();
  return v.debug_string();
}

// The epoch of a stored last-seen text, 0.0 when it does not read as a time.
double last_seen_epoch(const std::string& text) {
  const Timestamp ts = parse_timestamp(Json(text), "", 0.0);
  return ts.epoch;
}

}  // namespace

// A missing status does not count as offline. The input is upper-cased first, so its case does not
// matter, but the list entries must be in upper case to match.
bool is_offline_node_status(std::optional<std::string_view> status) {
  if (!status) return false;
  const std::string upper = to_upper(*status);
  return std::find(OFFLINE_NODE_STATUSES.begin(), OFFLINE_NODE_STATUSES.end(), upper) !=
         OFFLINE_NODE_STATUSES.end();
}

Json NodeHealthRecord::to_json() const {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["online"] = online;
  out["node_status"] = std::string(node_status());
  // The age is null when no usable time was found, in which case last_heartbeat_epoch is 0.
  out["heartbeat_age_sec"] = heartbeat_age_sec ? Json(*heartbeat_age_sec) : Json(nullptr);
  out["last_heartbeat_epoch"] = last_heartbeat_epoch;
  return out;
}

// Takes the first positive time from the heartbeat, the last sweep and then the last-seen text.
// The tests are written as !(hb > 0.0) so that NaN also moves on to the next source.
NodeHealthRecord classify_node_health(std::string node_id, const NodeHeartbeatFacts& facts,
                                      double now_ep, double node_timeout_sec) {
  double hb = facts.last_heartbeat_epoch;
  if (!(hb > 0.0)) hb = facts.last_sweep_epoch;
  if (!(hb > 0.0) && !facts.last_seen.empty()) hb = last_seen_epoch(facts.last_seen);
  if (!(hb > 0.0)) hb = 0.0;

  NodeHealthRecord rec;
  rec.node_id = std::move(node_id);
  rec.last_heartbeat_epoch = hb;
  std::optional<double> age;
  if (hb > 0.0) {
    // A heartbeat ahead of the local clock counts as age 0 instead of a negative age.
    age = std::max(0.0, now_ep - hb);
    rec.heartbeat_age_sec = round_to(*age, 1);
  }
  // An offline status wins over a fresh heartbeat and over a disabled timeout. With a timeout of 0
  // or less, every other node is online, even one that has no known time.
  if (is_offline_node_status(facts.status)) {
    rec.online = false;
  } else if (node_timeout_sec <= 0.0) {
    rec.online = true;
  } else {
    // Compares the unrounded age: with a timeout of 30, an age of 30.04 is reported as 30.0 but is
    // offline.
    rec.online = age.has_value() && *age <= node_timeout_sec;
  }
  return rec;
}

NodeHealthMap get_node_health_map(storage::Connection& conn, double node_timeout_sec,
                                  std::optional<double> now_ep) {
  // Read once, so all nodes are judged against the same moment.
  const double now = now_ep.value_or(now_epoch());
  NodeHealthMap out;
  conn.for_each_chunk(
      "SELECT node_id, status, last_seen, last_sweep_epoch, last_heartbeat_epoch FROM nodes "
      "ORDER BY node_id",
      {}, 0, [&](std::vector<storage::Row>& rows) {
        for (const storage::Row& row : rows) {
          const storage::Value& id = row.get("node_id");
          std::string node_id = id.is_null() ? std::string(kDefaultNodeId) : value_text(id);
          NodeHeartbeatFacts facts;
          const storage::Value& status = row.get("status");
          if (!status.is_null()) facts.status = value_text(status);
          facts.last_seen = value_text(row.get("last_seen"));
          facts.last_sweep_epoch = row_float(row, "last_sweep_epoch", 0.0);
          facts.last_heartbeat_epoch = row_float(row, "last_heartbeat_epoch", 0.0);
          // node_id is copied into this call because the next line still needs it as the map key.
          NodeHealthRecord rec = classify_node_health(node_id, facts, now, node_timeout_sec);
          // A later row with the same id replaces the earlier one. NULL ids sort first in both
          // databases, so a real row with the default id replaces the record made from a NULL id.
          out.insert_or_assign(std::move(node_id), std::move(rec));
        }
      });
  return out;
}

NodeHealthMap get_node_health_map(storage::SignalDatabase& db, std::optional<double> now_ep) {
  const double timeout = db.node_timeout_sec();
  return db.with_conn(
      [&](storage::Connection& conn) { return get_node_health_map(conn, timeout, now_ep); });
}

Json node_health_map_json(const NodeHealthMap& map) {
  Json out = Json::object();
  for (const auto& [id, rec] : map) out[id] = rec.to_json();
  return out;
}

// Builds the online test as SQL for use inside a larger query. The alias is pasted into the text
// because identifiers cannot be bound, hence the check that throws before any text is built. The
// last-seen text plays no part in this condition.
SqlFragment node_online_condition(std::string_view nodes_alias, double ref_epoch,
                                  double node_timeout_sec) {
  if (!is_plain_identifier(nodes_alias)) {
    throw std::invalid_argument("node_online_condition: alias is not a plain SQL identifier");
  }
  const std::string a(nodes_alias);
  std::string words;
  for (std::string_view w : OFFLINE_NODE_STATUSES) {
    if (!words.empty()) words += ", ";
    words += "'";
    words += w;
    words += "'";
  }
  SqlFragment f;
  // A NULL or zero heartbeat falls back to the sweep epoch. A NULL status is read as 'ONLINE',
  // since NOT IN on NULL would yield NULL and drop the row. The outer parentheses keep the
  // condition whole when it is combined with others.
  f.sql = "((CASE WHEN COALESCE(" + a + ".last_heartbeat_epoch, 0) > 0 THEN " + a +
          ".last_heartbeat_epoch ELSE COALESCE(" + a +
          ".last_sweep_epoch, 0) END) >= ? AND UPPER(COALESCE(" + a +
          ".status, 'ONLINE')) NOT IN (" + words + "))";
  // The only parameter, bound where the fragment's "?" falls in the full statement. With a
  // reference of 1000 and a timeout of 30 it is 970, and a heartbeat at exactly 970 still passes.
  f.params.emplace_back(ref_epoch - node_timeout_sec);
  return f;
}

}  // namespace quellor::ingest
