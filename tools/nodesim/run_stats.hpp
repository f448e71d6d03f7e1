// Counters and request latencies shared by the node threads of one run, and the summary made
// from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quellor::nodesim {

struct Summary {
  int nodes = 0;
  double elapsed_sec = 0.0;
  std::int64_t batches = 0;      // answered 200
  std::int64_t records = 0;      // in batches answered 200
  std::int64_t bytes = 0;        // request bodies sent, as on the wire
  std::int64_t http_errors = 0;  // other statuses and transport failures
  double records_per_sec = 0.0;
  double latency_p50_ms = 0.0;
  double latency_p95_ms = 0.0;
  std::string last_error;  // "" when there was none
};

// The value at fraction q (0..1) of the sorted samples by the nearest-rank rule; 0 for none.
double percentile(std::vector<double> samples, double q);

class RunStats {
 public:
  // One exchange: `ok` when the server answered 200.
  void record(bool ok, std::int64_t records, std::int64_t bytes, double seconds,
              const std::string& error);

  std::int64_t batches() const { return batches_.load(); }
  std::int64_t records() const { return records_.load(); }
  std::int64_t errors() const { return errors_.load(); }

  Summary summary(int nodes, double elapsed_sec) const;

 private:
  std::atomic<std::int64_t> batches_{0};
  std::atomic<std::int64_t> records_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> errors_{0};
  mutable std::mutex mutex_;  // guards the two below
  std::vector<double> latencies_ms_;
  std::string last_error_;
};

// The summary as printed at the end of a run, several lines.
std::string format_summary(const Summary& s);

}  // namespace quellor::nodesim
