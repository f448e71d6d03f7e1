/*
 * Runs one thread per simulated node and reports progress from the calling thread until the last
 * node ends. The threads share one RunStats, the stop flag, the deadline and the first pass
 * number. The caller polls a count of running nodes, then joins the threads, rethrows a stored
 * failure or builds the summary.
 */
#include "nodesim/simulation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "nodesim/http_client.hpp"
#include "nodesim/node.hpp"

namespace quellor::nodesim {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

Summary run_simulation(const SimOptions& o, const std::atomic<bool>& stop,
                       const ProgressFn& progress) {
  init_http();
  RunStats stats;
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o.duration_sec));
  const std::int64_t first_pass = o.first_pass > 0 ? o.first_pass : clock_first_pass();

  // Set to the full count before any thread starts, so the polling loop cannot see zero while
  // nodes are still being launched.
  std::atomic<int> running{o.nodes};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(o.nodes));
  for (int i = 0; i < o.nodes; ++i) {
    threads.emplace_back([&, i] {
      try {
        run_node(o, make_node_identity(o, i), first_pass, stats, stop, deadline);
      } catch (...) {
        // An exception leaving a thread function would end the process, so the first one is kept
        // for the caller. The other nodes run on.
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
      --running;
    });
  }

  // Every node stops by the deadline at the latest (plus one request's time-out).
  auto next_report = started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o.progress_sec));
  std::int64_t last_records = 0;
  auto last_time = started;
  while (running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!progress || o.progress_sec <= 0.0 || Clock::now() < next_report) continue;
    const auto now = Clock::now();
    const std::int64_t records = stats.records();
    // The window covers the time since the previous report: 5000 records at 10 s and 8000 at 15 s
    // give 600 records/s for the window and 533 overall.
    const double window = std::chrono::duration<double>(now - last_time).count();
    progress(
        fmt::format("{:.0f} s  batches {}  records {}  {:.0f} records/s (last {:.0f} s: "
                    "{:.0f})  HTTP errors {}",
                    seconds_since(started), stats.batches(), records,
                    static_cast<double>(records) / seconds_since(started), window,
                    static_cast<double>(records - last_records) / window, stats.errors()));
    last_records = records;
    last_time = now;
    // Counted from this report, not from the missed due time, so a late report is not followed by
    // a burst.
    next_report = now + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(o.progress_sec));
  }
  // Joining first makes it valid to read the failure without its mutex and gives the summary final
  // numbers.
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return stats.summary(o.nodes, seconds_since(started));
}

}  // namespace quellor::nodesim
