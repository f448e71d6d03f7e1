// One simulated receiver node: who it is, how its sweeps are cut into flushes, and the loop
// that posts them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nodesim/options.hpp"
#include "nodesim/payload.hpp"
#include "nodesim/run_stats.hpp"
#include "nodesim/sweep_model.hpp"

namespace quellor::nodesim {

struct NodeIdentity {
  std::string node_id;
  double lat = 0.0;
  double lon = 0.0;
  double alt = 0.0;
  double clock_offset_sec = 0.0;  // the node's clock runs this much behind the server's
  std::uint64_t model_seed = 0;
};

// The flush header of `node` for `pass`: its id, position and clock offset, in kPass mode and
// not completing the pass (callers set mode and sweep_complete as needed). Views node.node_id.
FlushHeader flush_header(const NodeIdentity& node, std::int64_t pass);

// Node `index` (from 0) of the run: id "{prefix}-{index + 1}", a position within about 5 km of
// the configured centre, a clock offset within +-max_clock_offset_sec, and the seed of its
// signal population. Depends only on the options' seed and the index.
NodeIdentity make_node_identity(const SimOptions& options, int index);

// The population settings of every node of the run.
ModelConfig model_config(const SimOptions& options);

// One flush of a sweep.
struct Flush {
  const std::vector<Detection>* detections = nullptr;
  bool sweep_complete = false;
};

// The flushes a node posts for one sweep: the non-empty segments in order, the last one marked
// complete. A sweep in which nothing was heard becomes one empty flush, marked complete (the
// server then counts a sweep with nothing heard). `empty` must outlive the result.
std::vector<Flush> plan_flushes(const SweepDetections& sweep, const std::vector<Detection>& empty);

// The default first pass number: tenths of a second since 2025-01-01, so that a later run
// against the same database continues above the pass numbers of an earlier one.
std::int64_t clock_first_pass();

// Posts the node's sweeps to the server until options.sweeps sweeps are done, `deadline`
// passes or `stop` is set, and records every exchange in `stats`. Paces the flushes evenly
// over options.sweep_period_sec unless options.fast, and pauses 0.2 s after a failed exchange.
// Never throws for server or transport failures (they are counted); throws std::runtime_error
// when libcurl cannot start.
void run_node(const SimOptions& options, const NodeIdentity& node, std::int64_t first_pass,
              RunStats& stats, const std::atomic<bool>& stop,
              std::chrono::steady_clock::time_point deadline);

}  // namespace quellor::nodesim
