// A whole run: one thread per node, progress reports from the calling thread, one summary.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "nodesim/options.hpp"
#include "nodesim/run_stats.hpp"

namespace quellor::nodesim {

// Receives a progress line (without time prefix) every options.progress_sec seconds.
using ProgressFn = std::function<void(const std::string& line)>;

// Runs options.nodes nodes until each has done its sweeps, options.duration_sec has passed or
// `stop` is set, and returns the totals. `progress` may be empty. The options must have passed
// validate(). Throws std::runtime_error when a node cannot start its HTTP client.
Summary run_simulation(const SimOptions& options, const std::atomic<bool>& stop,
                       const ProgressFn& progress = {});

}  // namespace quellor::nodesim
