// The active-now view: every signal received now (hit in its node's latest sweep, or heard
// within the active window), streamed without a row limit, metadata first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/constants.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {

struct ActiveNowRequest {
  std::string band = "ALL";
  std::string node_filter = "ALL";
  double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC;
  std::optional<double> min_mhz;
  std::optional<double> max_mhz;
  std::string search;
  std::string sort_by = "last_seen";
  std::string sort_dir = "desc";
  std::string sweep_mode = "latest_sweep";  // "window" (trimmed, any case) selects the window mode
  bool include_offline = false;
  std::optional<double> now_ep;  // reference time; now when absent (tests fix it)
};

// Streams the active-now document on one pooled connection, held until it returns:
// `on_metadata` receives the metadata object (gathered before any row is read; an error before
// it reaches the caller as an ordinary exception), then `on_rows` receives each block of at
// most 2000 rows as compact JSON text, rows separated by commas and, after the first row of the
// whole document, each block starting with a comma. Either callback may throw (e.g. a client
// that went away) to stop the stream; the connection is returned either way. The metadata's
// `node_counts` lists the nodes with active signals, then the other nodes of `nodes` (0), each
// group in byte order of the node id; `node_sweeps` is in byte order of the node id.
void stream_active_signals(storage::SignalDatabase& db, const ActiveNowRequest& req,
                           const std::function<void(const Json& metadata)>& on_metadata,
                           const std::function<void(const std::string& rows)>& on_rows);

// Signals hit in their node's latest sweep whose status is not a faded word, over all bands and
// nodes; signals of offline nodes are left out unless `include_offline` (or the node timeout is
// 0). `active_window_sec` has no effect on the count.
std::int64_t count_active_sweep_signals(storage::SignalDatabase& db,
                                        double active_window_sec = DEFAULT_ACTIVE_WINDOW_SEC,
                                        bool include_offline = false);

}  // namespace quellor::analytics
