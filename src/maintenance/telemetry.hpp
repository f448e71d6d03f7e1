// SystemTelemetryMonitor: host CPU, process CPU and network rates for the dashboard badges,
// read from /proc, falling back to the server's own HTTP byte counts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/http_traffic.hpp"

namespace quellor::maintenance {

struct TelemetrySample {
  double cpu_pct = 0.0;
  double proc_cpu_pct = 0.0;
  double net_rx_kbps = 0.0;
  double net_tx_kbps = 0.0;
  double net_total_kbps = 0.0;
  std::string net_source = "http";
  Json to_json() const;
};

// Where the monitor reads from; tests point these at their own files and clocks.
struct TelemetrySources {
  std::string proc_root = "/proc";              // holds stat and net/dev
  std::function<double()> monotonic_seconds;    // default: steady clock
  std::function<double()> process_cpu_seconds;  // default: CLOCK_PROCESS_CPUTIME_ID
  int cpu_count = 0;                            // default: hardware concurrency
};

class SystemTelemetryMonitor {
 public:
  using Sources = TelemetrySources;

  // `http` holds the running HTTP body byte totals that the request layer adds to.
  explicit SystemTelemetryMonitor(std::shared_ptr<HttpTraffic> http,
                                  TelemetrySources sources = TelemetrySources());

  // Adds non-negative byte counts to the HTTP totals; nothing when both are 0 or below.
  void record_http_bytes(long long rx_bytes, long long tx_bytes);
  // The current sample; recomputed at most every 0.75 s, otherwise the cached one. Thread-safe.
  TelemetrySample sample();

 private:
  struct NetCounters {
    unsigned long long rx = 0, tx = 0;
    std::string source;
  };
  std::optional<NetCounters> read_net_dev() const;

  std::shared_ptr<HttpTraffic> http_;
  Sources src_;
  std::mutex mutex_;
  double last_time_;
  std::optional<std::pair<unsigned long long, unsigned long long>> last_cpu_;  // total, idle
  double last_proc_cpu_;
  std::optional<NetCounters> last_net_;
  unsigned long long last_http_rx_ = 0, last_http_tx_ = 0;
  TelemetrySample cached_;
};

}  // namespace quellor::maintenance
