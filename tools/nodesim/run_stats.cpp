/*
 * Accumulates the outcome of each exchange and turns the totals into a printable report. Node
 * threads call record() concurrently: counters are atomics, while latencies and the last error
 * share one mutex. summary() copies both groups into a plain struct, which format_summary()
 * renders without touching shared state.
 */
#include "nodesim/run_stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quellor::nodesim {

// Takes the samples by value, so sorting leaves the caller's order alone. With 10 samples, q =
// 0.95 gives rank ceil(9.5) = 10 and index 9, the largest.
double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const double rank = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(samples.size()));
  const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

void RunStats::record(bool ok, std::int64_t records, std::int64_t bytes, double seconds,
                      const std::string& error) {
  // Bytes and latency count for failed exchanges too; records count only on success.
  bytes_ += bytes;
  if (ok) {
    ++batches_;
    records_ += records;
  } else {
    ++errors_;
  }
  std::lock_guard lock(mutex_);
  latencies_ms_.push_back(seconds * 1000.0);
  if (!ok) last_error_ = error;
}

Summary RunStats::summary(int nodes, double elapsed_sec) const {
  Summary s;
  s.nodes = nodes;
  s.elapsed_sec = elapsed_sec;
  // The counters are loaded one by one outside the lock, so they agree with each other and with
  // the latencies only once recording has ended.
  s.batches = batches_.load();
  s.records = records_.load();
  s.bytes = bytes_.load();
  s.http_errors = errors_.load();
  s.records_per_sec = elapsed_sec > 0.0 ? static_cast<double>(s.records) / elapsed_sec : 0.0;
  std::lock_guard lock(mutex_);
  s.latency_p50_ms = percentile(latencies_ms_, 0.50);
  s.latency_p95_ms = percentile(latencies_ms_, 0.95);
  s.last_error = last_error_;
  return s;
}

std::string format_summary(const Summary& s) {
  std::string out = fmt::format(
      "Summary: {} node(s), {:.1f} s\n"
      "  batches        {}\n"
      "  records        {}\n"
      "  records/s      {:.0f}\n"
      "  sent           {:.1f} MiB\n"
      "  HTTP errors    {}\n"
      "  latency p50    {:.1f} ms\n"
      "  latency p95    {:.1f} ms\n",
      s.nodes, s.elapsed_sec, s.batches, s.records, s.records_per_sec,
      static_cast<double>(s.bytes) / 1048576.0, s.http_errors, s.latency_p50_ms, s.latency_p95_ms);
  if (!s.last_error.empty()) out += fmt::format("  last error     {}\n", s.last_error);
  return out;
}

}  // namespace quellor::nodesim
