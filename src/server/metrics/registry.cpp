/*
 * Gathers request, ingest, presence and alert counts and copies them out for a scrape. Status
 * counts and route histograms are maps guarded by mu_; the plain totals are atomics and take no
 * lock. The cached signal counts have a mutex of their own, so a slow computation does not hold up
 * request accounting.
 */
#include "server/metrics/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace quellor::server::metrics {

void Registry::count_ingest_request(int status) {
  std::lock_guard lock(mu_);
  ++ingest_requests_[status];
}

void Registry::add_ingest_records(std::int64_t n) {
  if (n > 0) ingest_records_ += static_cast<std::uint64_t>(n);
}

void Registry::add_presence_events(std::int64_t disappeared, std::int64_t returned) {
  if (disappeared > 0) disappeared_ += static_cast<std::uint64_t>(disappeared);
  if (returned > 0) returned_ += static_cast<std::uint64_t>(returned);
}

void Registry::add_alerts_dropped(std::int64_t n) {
  if (n > 0) alerts_dropped_ += static_cast<std::uint64_t>(n);
}

void Registry::observe_request(std::string_view route, double seconds) {
  seconds = std::max(0.0, seconds);
  // Finds the first bound not below the duration, so a value equal to a bound belongs to that
  // bucket: 0.003 and 0.005 both give index 1, while 31 gives 13, the overflow slot.
  const auto bound = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds);
  const auto index = static_cast<std::size_t>(bound - kDurationBounds.begin());
  std::lock_guard lock(mu_);
  auto it = durations_.find(route);
  if (it == durations_.end())
    it = durations_.emplace(std::string(route), DurationHistogram{}).first;
  ++it->second.buckets[index];
  ++it->second.count;
  it->second.sum += seconds;
}

Snapshot Registry::snapshot() const {
  Snapshot s;
  {
    std::lock_guard lock(mu_);
    s.ingest_requests = ingest_requests_;
    s.durations.insert(durations_.begin(), durations_.end());
  }
  s.ingest_records = ingest_records_.load();
  s.disappeared = disappeared_.load();
  s.returned = returned_.load();
  s.alerts_dropped = alerts_dropped_.load();
  return s;
}

SignalCounts Registry::signal_counts(std::int64_t version,
                                     const std::function<SignalCounts()>& compute) {
  std::lock_guard lock(signals_mu_);
  if (signals_version_ == version) return signals_;
  // Counted before the call, so a run that throws is included.
  ++signal_count_runs_;
  SignalCounts fresh = compute();
  signals_ = fresh;
  signals_version_ = version;
  return fresh;
}

std::int64_t process_resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  // The first two fields are the total and resident sizes in pages, hence the multiplication: 2500
  // pages of 4096 bytes give 10240000.
  if (!(in >> size >> resident)) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * page : 0;
}

}  // namespace quellor::server::metrics
