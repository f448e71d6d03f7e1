/*
 * Turns running totals into rates: CPU use of host and process in percent, and network traffic in
 * KiB per second. Each full sample subtracts the readings kept from the one before, divides by the
 * time between them and stores the new readings as the next baseline. HTTP byte counts, fed in
 * separately, stand in when interface counters cannot be compared. A mutex serializes sampling, so
 * concurrent callers share one baseline and one cached result.
 */
#include "maintenance/telemetry.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/rounding.hpp"

namespace quellor::maintenance {

Json TelemetrySample::to_json() const {
  return Json{{"cpu_pct", cpu_pct},         {"proc_cpu_pct", proc_cpu_pct},
              {"net_rx_kbps", net_rx_kbps}, {"net_tx_kbps", net_tx_kbps},
              {"net_total_kbps", net_total_kbps}, {"net_source", net_source}};
}

// Empty sources get the real clocks and a null traffic object is replaced by a private one. Only
// time, process CPU and HTTP baselines are read here; host CPU and interface readings begin with
// the first full sample.
SystemTelemetryMonitor::SystemTelemetryMonitor(std::shared_ptr<HttpTraffic> http,
                                               Sources sources)
    : http_(std::move(http)), src_(std::move(sources)) {
  if (!http_) http_ = std::make_shared<HttpTraffic>();
  if (!src_.monotonic_seconds) {
    src_.monotonic_seconds = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!src_.process_cpu_seconds) {
    src_.process_cpu_seconds = [] {
      // This clock adds up the CPU time of all threads, so the process figure can pass 100: two
      // busy threads give about 200.
      timespec ts{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
  }
  if (src_.cpu_count <= 0) src_.cpu_count = static_cast<int>(std::thread::hardware_concurrency());
  last_time_ = src_.monotonic_seconds();
  last_proc_cpu_ = src_.process_cpu_seconds();
  last_http_rx_ = http_->bytes_received;
  last_http_tx_ = http_->bytes_sent;
}

void SystemTelemetryMonitor::record_http_bytes(long long rx_bytes, long long tx_bytes) {
  if (rx_bytes <= 0 && tx_bytes <= 0) return;
  // Each direction is tested before the cast, since a negative count would become a huge unsigned
  // one. (-1, 500) adds just the 500 sent bytes.
  if (rx_bytes > 0) http_->bytes_received += static_cast<unsigned long long>(rx_bytes);
  if (tx_bytes > 0) http_->bytes_sent += static_cast<unsigned long long>(tx_bytes);
}

std::optional<SystemTelemetryMonitor::NetCounters> SystemTelemetryMonitor::read_net_dev() const {
  std::ifstream in(src_.proc_root + "/net/dev");
  if (!in) return std::nullopt;
  std::string line;
  // The first two lines of the table are column headings.
  std::getline(in, line);
  std::getline(in, line);
  unsigned long long lo_rx = 0, lo_tx = 0, nic_rx = 0, nic_tx = 0;
  bool have_nic = false;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    std::istringstream fields(line.substr(colon + 1));
    std::vector<unsigned long long> v;
    unsigned long long x;
    while (fields >> x) v.push_back(x);
    // Received bytes are the first number after the colon and sent bytes the ninth, so shorter
    // lines are of no use.
    if (v.size() < 9) continue;
    if (name == "lo") {
      lo_rx += v[0];
      lo_tx += v[8];
    } else {
      have_nic = true;
      nic_rx += v[0];
      nic_tx += v[8];
    }
  }
  // Loopback counts only while no other interface has moved a byte. The source name lets sample()
  // tell which totals it holds.
  if (have_nic && (nic_rx > 0 || nic_tx > 0)) return NetCounters{nic_rx, nic_tx, "nic"};
  return NetCounters{lo_rx, lo_tx, "lo"};
}

TelemetrySample SystemTelemetryMonitor::sample() {
  std::lock_guard lock(mutex_);
  double now = src_.monotonic_seconds();
  // Calls that come close together get the previous result and leave the baseline alone, so
  // frequent callers do not shorten the measured span.
  if (now - last_time_ < 0.75) return cached_;
  double dt = std::max(now - last_time_, 1e-6);
  TelemetrySample s;

  double proc_cpu = src_.process_cpu_seconds();
  // 1.5 CPU seconds used within 2 seconds give 75.0.
  s.proc_cpu_pct = round_to(std::max(0.0, (proc_cpu - last_proc_cpu_) / dt * 100.0), 1);
  last_proc_cpu_ = proc_cpu;

  // Host CPU from the first line of /proc/stat.
  std::optional<std::pair<unsigned long long, unsigned long long>> cpu;
  {
    std::ifstream in(src_.proc_root + "/stat");
    std::string line;
    // The space after "cpu" selects the line for the whole host, not one such as "cpu0".
    if (in && std::getline(in, line) && line.rfind("cpu ", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::vector<unsigned long long> v;
      unsigned long long x;
      while (fields >> x) v.push_back(x);
      if (v.size() >= 4) {
        unsigned long long total = 0;
        for (auto f : v) total += f;
        // The fourth number is idle time and the fifth, where present, time waiting for I/O; both
        // count as idle.
        cpu = std::make_pair(total, v[3] + (v.size() > 4 ? v[4] : 0));
      }
    }
  }
  // Growth of the total is required, as it is the divisor. Growth of 800 with 600 of it idle gives
  // 25.0.
  if (cpu && last_cpu_ && cpu->first > last_cpu_->first) {
    double total_growth = static_cast<double>(cpu->first - last_cpu_->first);
    double idle_growth = cpu->second >= last_cpu_->second
                             ? static_cast<double>(cpu->second - last_cpu_->second)
                             : 0.0;
    s.cpu_pct = round_to(std::clamp((1.0 - idle_growth / total_growth) * 100.0, 0.0, 100.0), 1);
  } else {
    // Without two usable readings the process figure is spread over the cores: 150 on 4 gives
    // 37.5.
    s.cpu_pct = round_to(std::min(100.0, s.proc_cpu_pct / std::max(1, src_.cpu_count)), 1);
  }
  // A failed read keeps the older baseline, so the next good one covers the longer span.
  if (cpu) last_cpu_ = cpu;

  // Network: the interface counters when they are comparable with the last reading, else the
  // server's own HTTP bytes.
  auto net = read_net_dev();
  unsigned long long http_rx = http_->bytes_received, http_tx = http_->bytes_sent;
  double rx_rate, tx_rate;
  // Totals of loopback and of the other interfaces are unrelated, so a change of source uses HTTP
  // bytes for one sample. A counter that went backwards gives 0; 204800 more bytes in 2 seconds
  // give 100.0.
  if (net && last_net_ && last_net_->source == net->source) {
    rx_rate = static_cast<double>(net->rx > last_net_->rx ? net->rx - last_net_->rx : 0) / 1024.0 / dt;
    tx_rate = static_cast<double>(net->tx > last_net_->tx ? net->tx - last_net_->tx : 0) / 1024.0 / dt;
    s.net_source = net->source;
  } else {
    rx_rate = static_cast<double>(http_rx > last_http_rx_ ? http_rx - last_http_rx_ : 0) / 1024.0 / dt;
    tx_rate = static_cast<double>(http_tx > last_http_tx_ ? http_tx - last_http_tx_ : 0) / 1024.0 / dt;
    s.net_source = "http";
  }
  last_net_ = net;
  // The HTTP totals move on even when unused, so a later switch to them counts only the latest
  // span.
  last_http_rx_ = http_rx;
  last_http_tx_ = http_tx;
  s.net_rx_kbps = round_to(rx_rate, 1);
  s.net_tx_kbps = round_to(tx_rate, 1);
  // Summed before rounding, so 0.04 in each direction shows as 0.0, 0.0 and a total of 0.1.
  s.net_total_kbps = round_to(rx_rate + tx_rate, 1);

  last_time_ = now;
  cached_ = s;
  return s;
}

}  // namespace quellor::maintenance
