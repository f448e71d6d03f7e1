// Ingest under read load: simulated nodes posting as fast as the server answers, first alone,
// then while 4 clients loop on GET /api/signals/active. Prints both rates and their ratio.
#include <fmt/format.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "nodesim/http_client.hpp"
#include "nodesim/simulation.hpp"
#include "support/figures.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quellor;
using namespace quellor::bench;

constexpr int kNodes = 4;
constexpr int kReaders = 4;
// One run posts 8 sweeps x 4 nodes x 4 flushes x 2,000 = 256,000 records.
constexpr std::int64_t kSweeps = 8;

struct Run {
  nodesim::Summary sim;
  std::int64_t reads = 0;
  std::int64_t read_bytes = 0;
};

// Each call gets its own directory and server, and the fixed seed gives both runs the same
// simulation settings, so the readers are the intended difference. With 0 readers no thread is
// started, which gives the baseline. The directory is declared before the server and therefore
// outlives it.
Run run(int readers) {
  TempDir dir;
  ServerProcess server(dir.path());
  nodesim::SimOptions o;
  o.url = server.base_url();
  o.nodes = kNodes;
  o.records_per_flush = 2000;
  o.flushes = 4;
  o.fast = true;
  o.sweeps = kSweeps;
  o.duration_sec = 600.0;
  o.progress_sec = 0.0;
  o.first_pass = 1;
  o.seed = 1;
  nodesim::validate(o);
  // Ends the readers only; the simulation has its own flag, which nothing here sets.
  std::atomic<bool> stop_readers{false};
  std::atomic<std::int64_t> reads{0}, bytes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      // Bounded: stops with the simulation, and never runs more than 100,000 requests.
      for (int n = 0; n < 100'000 && !stop_readers; ++n) {
        // Only answers with status 200 are counted, but a failed request still uses up one of the
        // 100,000 turns. The flag is checked between requests, so one already under way is
        // finished and counted.
        GetResult g = http_get_count(server.base_url() + "/api/signals/active", 120.0);
        if (g.status == 200) {
          ++reads;
          bytes += g.bytes;
        }
      }
    });
  }
  std::atomic<bool> stop{false};
  Run r;
  r.sim = nodesim::run_simulation(o, stop);
  // The order matters: run_simulation() blocks until the posting is over, then the readers are
  // told to stop, and the counters are read only after the joins, when no thread can change them
  // any more. The joins also keep the locals that the threads hold by reference alive long enough.
  stop_readers = true;
  for (auto& t : threads) t.join();
  r.reads = reads;
  r.read_bytes = bytes;
  return r;
}

}  // namespace

int main() {
  try {
    nodesim::init_http();
    std::cout << fmt::format(
        "Ingest under read load: quellor-nodesim --fast, {} nodes, 2,000-record flushes, {} sweeps, "
        "a fresh server (SQLite) per row;\nthe loaded row adds {} clients looping on GET "
        "/api/signals/active for as long as the nodes post.\n\n",
        kNodes, kSweeps, kReaders);
    std::cout << fmt::format("{:>8} {:>9} {:>8} {:>10} {:>7} {:>7} {:>7} {:>10}\n", "readers",
                             "records", "seconds", "records/s", "p50 ms", "p95 ms", "reads",
                             "read MiB");
    // The runs follow one another, so the baseline never shares the machine with the loaded run's
    // server or readers.
    const Run alone = run(0);
    const Run loaded = run(kReaders);
    for (const Run* r : {&alone, &loaded}) {
      std::cout << fmt::format("{:>8} {:>9} {:>8.2f} {:>10} {:>7.1f} {:>7.1f} {:>7} {:>10}\n",
                               r == &alone ? 0 : kReaders, grouped(r->sim.records),
                               r->sim.elapsed_sec, grouped(r->sim.records_per_sec),
                               r->sim.latency_p50_ms, r->sim.latency_p95_ms, r->reads,
                               mib(r->read_bytes));
    }
    // Below 1 means that the readers slowed the ingest: 30,000 records/s with them against 40,000
    // without gives 0.75x.
    std::cout << fmt::format(
        "\n  ratio {:.2f}x (ingest records/s with {} streaming readers / without)\n\n",
        loaded.sim.records_per_sec / alone.sim.records_per_sec, kReaders);
    // The sum is compared with 0 before the choice is made, so an HTTP error in either simulation
    // gives exit status 1. Failed reads do not count here.
    return alone.sim.http_errors + loaded.sim.http_errors > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::cout << "Ingest-under-readers benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
