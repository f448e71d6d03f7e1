// The database reads of the missing-signals view (internal to gone_24h*.cpp): the nodes, the
// window's presence events, the signals missing now, live signal rows by bucket, stored event
// details by id, and the inputs of the hourly online counts. Each runs on a connection the
// caller holds (no lock is taken) and passes database errors on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/gone_24h.hpp"
#include "ingest/node_health.hpp"
#include "storage/connection.hpp"

namespace quellor::analytics::gone_detail {

// The SQL-side filters of a request: a node id and an exact band, each when set.
struct ReadFilter {
  std::optional<std::string> node;
  std::optional<std::string> band;
};

// One `nodes` row: id (NULL or "" read as "node-1") and sweep number (NULL read as 0).
struct NodeRow {
  std::string node_id;
  std::int64_t last_sweep_id = 0;
};

// Every `nodes` row, ordered by node id.
std::vector<NodeRow> read_nodes(storage::Connection& conn);

// The statement of read_window_events (parameters: start, end, then the node and the band when
// set, then the limit when limited).
std::string window_events_sql(const ReadFilter& filter, bool limited);

// Appends the presence events with event_epoch in the window (and the filters) to doc.events,
// oldest first (event_epoch, then id). With `limit`, only the newest `limit` events (by
// event_epoch, then id) are read. Event records are normalized as the view reads them (see
// GoneEvent); their hour index is that of event_epoch. Served by the event-time index in index
// order (no sort of the window in the engine; report mode reads the window once).
void read_window_events(storage::Connection& conn, const GoneWindow& window,
                        const ReadFilter& filter, std::optional<std::size_t> limit,
                        GoneDocument& doc);

// A live `signals` row as the view reads it.
struct LiveSignal {
  std::int64_t id = 0;
  std::string node_id;
  double freq_mhz = 0.0;
  std::int64_t freq_bucket = 0;
  std::string band, subband;
  double power_db = 0.0, avg_power_db = 0.0, peak_power_db = 0.0;  // NULL read as 0.0
  double snr_db = 0.0;                                             // NULL read as 0.0
  double bandwidth_khz = 25.0;                                     // NULL read as 25.0
  std::int64_t hits = 1;                                           // NULL or 0 read as 1
  std::string match_tag;                                           // NULL or "" read as "NEW"
  std::optional<double> lat, lon;
  std::string last_seen;                   // NULL read as ""
  std::optional<double> last_seen_epoch;   // NULL kept
  std::optional<double> first_seen_epoch;  // NULL kept
  std::string status;                      // upper case, NULL read as "ACTIVE"
  std::int64_t last_sweep_id = 0;          // NULL read as 0
  bool faded() const;
};

// The candidates of "missing now": `nodes` INNER JOIN `signals` rows that have missed K sweeps
// by the node's stored sweep number or carry a faded status (with `gone_min_sec` > 0 also long
// enough unseen or faded), last seen in the window unless `all_time`, within the filters, and
// (when `online_only`) of nodes that pass the node-online condition at `now_ep`; newest last
// detection first. `fn` receives each row.
struct MissingNowQuery {
  const GoneWindow* window = nullptr;
  ReadFilter filter;
  int gone_after_sweeps = 3;
  double gone_min_sec = 0.0;
  bool all_time = false;
  bool online_only = false;
  double node_timeout_sec = 0.0;
  double now_ep = 0.0;
};
void read_missing_now(storage::Connection& conn, const MissingNowQuery& q,
                      const std::function<void(LiveSignal&&)>& fn);

// The live rows of `buckets` of one node, kGoneBucketsPerQuery buckets per query.
std::vector<LiveSignal> read_live_signals(storage::Connection& conn, const std::string& node_id,
                                          const std::vector<std::int64_t>& buckets);

// Stored figures of one presence event that the view's records leave out.
struct EventDetails {
  std::int64_t id = 0;
  double power_db = 0.0, avg_power_db = 0.0, peak_power_db = 0.0;  // NULL read as 0.0
  std::int64_t hits = 1;                                           // NULL or 0 read as 1
};
std::vector<EventDetails> read_event_details(storage::Connection& conn,
                                             const std::vector<std::int64_t>& ids);

// One (node, hour, bucket) sighting for the hourly online counts.
struct Sighting {
  std::uint32_t node = 0;  // index into the node list
  std::uint8_t hour = 0;
  std::int64_t bucket = 0;
  friend bool operator==(const Sighting&, const Sighting&) = default;
};

// The hourly online counts of `node_list` (sorted): distinct buckets per node and hour from
// signals last seen in the window and from at most kGoneChangeEventLimit change events in it,
// then, without a band filter, raised to each node history snapshot's receiving count of that
// hour. Returns one 24-entry array per node of the list.
std::vector<std::array<std::int64_t, 24>> read_hourly_online(
    storage::Connection& conn, const GoneWindow& window, const ReadFilter& filter,
    const std::vector<std::string>& node_list);

}  // namespace quellor::analytics::gone_detail
