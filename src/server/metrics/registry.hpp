// The server's own counters for the metrics scrape: ingest calls and records, presence events,
// the duration of every answered request by route, and the signal counts of the last database
// version (computed once per version).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quellor::server::metrics {

// Upper bounds (seconds) of the request-duration buckets; +Inf follows implicitly.
inline constexpr std::array<double, 13> kDurationBounds = {
    0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0};

// The route label of a request whose path and method match no route.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// One route's durations: per-bucket (not cumulative) counts, then the +Inf overflow.
struct DurationHistogram {
  std::array<std::uint64_t, kDurationBounds.size() + 1> buckets{};
  std::uint64_t count = 0;
  double sum = 0.0;
};

// The signal counts by reception state as of one database version.
struct SignalCounts {
  std::int64_t receiving = 0;
  std::int64_t passed = 0;
};

// A consistent copy of the counters.
struct Snapshot {
  std::map<int, std::uint64_t> ingest_requests;  // by HTTP status
  std::uint64_t ingest_records = 0;
  std::uint64_t disappeared = 0;
  std::uint64_t returned = 0;
  std::uint64_t alerts_dropped = 0;
  std::map<std::string, DurationHistogram> durations;  // by route
};

// Thread-safe; shared by every listener of one server.
class Registry {
 public:
  // One answered POST to the ingest route with its final status.
  void count_ingest_request(int status);
  // Records written by a successful ingest call.
  void add_ingest_records(std::int64_t n);
  void add_presence_events(std::int64_t disappeared, std::int64_t returned);
  void add_alerts_dropped(std::int64_t n);
  // One answered request: `route` is the route table's path or kUnmatchedRoute.
  void observe_request(std::string_view route, double seconds);

  Snapshot snapshot() const;

  // The signal counts for database version `version`: the cached ones when they were computed
  // for that version, else `compute()` once (concurrent callers of the same version wait for
  // it rather than computing again). A throwing `compute` leaves the cache as it was.
  SignalCounts signal_counts(std::int64_t version, const std::function<SignalCounts()>& compute);
  // How many times signal_counts() ran its computation.
  std::uint64_t signal_count_runs() const { return signal_count_runs_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<int, std::uint64_t> ingest_requests_;
  std::map<std::string, DurationHistogram, std::less<>> durations_;
  std::atomic<std::uint64_t> ingest_records_{0};
  std::atomic<std::uint64_t> disappeared_{0};
  std::atomic<std::uint64_t> returned_{0};
  std::atomic<std::uint64_t> alerts_dropped_{0};

  std::mutex signals_mu_;  // held while computing, so one scan serves every waiting scrape
  std::int64_t signals_version_ = -1;
  SignalCounts signals_;
  std::atomic<std::uint64_t> signal_count_runs_{0};
};

// Resident set size of this process in bytes (/proc/self/statm), 0 when unreadable.
std::int64_t process_resident_bytes();

}  // namespace quellor::server::metrics
