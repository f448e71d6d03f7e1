// Ingest throughput: simulated nodes posting 2,000-record flushes as fast as the server
// answers, with 1, 4 and 16 nodes, each against a fresh server; next to it the same rows
// written directly into SQLite by a prepared-statement loop (one transaction per flush).
//
// Usage: bench_ingest_throughput [--records N]   (about N records per row of the table)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "nodesim/node.hpp"
#include "nodesim/simulation.hpp"
#include "nodesim/sweep_model.hpp"
#include "support/figures.hpp"
#include "support/server_process.hpp"
#include "support/sqlite_direct_writer.hpp"
#include "support/table_count.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quellor;
using namespace quellor::bench;

// Together with kFlushesPerSweep this fixes one node's share of a sweep at 2,000 x 4 = 8,000
// records; main() derives the number of sweeps from it.
constexpr int kRecordsPerFlush = 2000;
constexpr int kFlushesPerSweep = 4;
constexpr std::int64_t kDefaultRecords = 200'000;
constexpr double kRunLimitSec = 600.0;
// Both sides number their passes from here: the simulation gets it through its options, and the
// direct writer adds the sweep index to it.
constexpr std::int64_t kFirstPass = 1;

struct DirectResult {
  std::int64_t rows = 0;
  std::int64_t change_events = 0;
  double seconds = 0.0;
};

// Called twice per table row with the same nodes and sweeps, once for the simulation and once for
// the direct replay, with only the URL differing. Seed, pass numbers and flush sizes must stay
// equal in both calls, or the two sides would no longer write the same rows.
nodesim::SimOptions options_for(int nodes, std::int64_t sweeps, const std::string& url) {
  nodesim::SimOptions o;
  o.url = url;
  o.nodes = nodes;
  o.records_per_flush = kRecordsPerFlush;
  o.flushes = kFlushesPerSweep;
  o.fast = true;
  o.sweeps = sweeps;
  o.duration_sec = kRunLimitSec;
  o.progress_sec = 0.0;
  o.first_pass = kFirstPass;
  o.seed = 1;
  nodesim::validate(o);
  return o;
}

// The flushes the simulation sent, regenerated from the same seeds, in sweep order with the
// nodes taking turns, written by the direct writer.
DirectResult write_directly(const nodesim::SimOptions& o, const std::string& path) {
  SqliteDirectWriter writer(path);
  // One identity and one model per node, under the same index. Each model is seeded from its own
  // node and is asked for its sweeps one after another, so the models live across the whole loop
  // instead of being made anew per sweep.
  std::vector<nodesim::NodeIdentity> nodes;
  std::vector<nodesim::SweepModel> models;
  for (int i = 0; i < o.nodes; ++i) {
    nodes.push_back(nodesim::make_node_identity(o, i));
    models.emplace_back(nodesim::model_config(o), nodes.back().model_seed);
  }
  const std::vector<nodesim::Detection> nothing;
  // Opening the database and building the models stay outside the measured time; generating the
  // sweeps and planning their flushes falls inside it.
  const auto started = std::chrono::steady_clock::now();
  for (std::int64_t sweep = 0; sweep < o.sweeps; ++sweep) {
    for (int n = 0; n < o.nodes; ++n) {
      const nodesim::SweepDetections detections = models[static_cast<std::size_t>(n)].next_sweep();
      for (const nodesim::Flush& f : nodesim::plan_flushes(detections, nothing)) {
        // The pass number rises by one per sweep: sweep 0 is written as pass 1, sweep 1 as pass 2,
        // the same for all nodes.
        writer.write_flush(nodes[static_cast<std::size_t>(n)], o.first_pass + sweep, *f.detections);
      }
    }
  }
  DirectResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.rows = writer.rows();
  r.change_events = writer.change_events();
  return r;
}

// Accepts either no arguments, which gives the default, or exactly "--records N" with N from 1 to
// 100,000,000. atoll yields 0 for text that is not a number, so such input fails the range check,
// falls through to the usage message and exits with 2.
std::int64_t parse_records(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--records") {
    const long long n = std::atoll(argv[2]);
    if (n > 0 && n <= 100'000'000) return n;
  }
  if (argc != 1) {
    std::cerr << "usage: bench_ingest_throughput [--records N]" << std::endl;
    std::exit(2);
  }
  return kDefaultRecords;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t target = parse_records(argc, argv);
  std::cout << fmt::format(
      "Ingest throughput: quellor-nodesim --fast, {}-record flushes ({} per sweep), about {} "
      "records per row,\na fresh server (SQLite, default settings) per row; baseline: the same "
      "rows written directly\n(signal upsert + change events, one transaction per flush, "
      "prepared statements).\n\n",
      grouped(kRecordsPerFlush), kFlushesPerSweep, grouped(static_cast<double>(target)));
  std::cout << fmt::format(
      "{:>5} {:>6} {:>8} {:>9} {:>8} {:>10} {:>7} {:>7} {:>6} | {:>10} {:>7}\n", "nodes", "sweeps",
      "batches", "records", "seconds", "records/s", "p50 ms", "p95 ms", "errors", "direct r/s",
      "ratio");
  std::cout << std::flush;
  int status = 0;
  std::vector<std::string> written;
  for (int nodes : {1, 4, 16}) {
    try {
      const std::int64_t per_sweep =
          static_cast<std::int64_t>(nodes) * kRecordsPerFlush * kFlushesPerSweep;
      // Rounds to the nearest whole sweep, but runs at least 2. With the default 200,000 records,
      // 1 node gives 200,000 / 8,000 = 25 sweeps, 4 nodes give 6.25, so 6, and 16 nodes give 1.56,
      // so 2 (256,000 records).
      const std::int64_t sweeps = std::max<std::int64_t>(
          2, std::llround(static_cast<double>(target) / static_cast<double>(per_sweep)));
      TempDir dir;
      nodesim::Summary s;
      {
        // The inner scope destroys the server before the direct writer starts, so the two never
        // compete for the machine, and before its database file is opened for counting. The
        // summary is declared outside to outlive it.
        ServerProcess server(dir.path());
        const nodesim::SimOptions o = options_for(nodes, sweeps, server.base_url());
        std::atomic<bool> stop{false};
        s = nodesim::run_simulation(o, stop);
      }
      // No server is contacted from here on. The URL only fills the field for validate();
      // write_directly() does not read it.
      const nodesim::SimOptions o = options_for(nodes, sweeps, "http://127.0.0.1");
      const DirectResult d = write_directly(o, dir.file("direct.db"));
      const std::string server_db = dir.file("quellor_server.db");
      // Kept for the second table, which is printed after the loop. The counts have to be taken
      // now, because the temporary directory goes out of scope with this iteration.
      written.push_back(fmt::format(
          "{:>5} {:>10} {:>10} {:>10} {:>10} | {:>10} {:>10}", nodes,
          grouped(static_cast<double>(table_count(server_db, "signals"))),
          grouped(static_cast<double>(table_count(server_db, "signal_change_events"))),
          grouped(static_cast<double>(table_count(server_db, "signal_presence_events"))),
          grouped(static_cast<double>(table_count(server_db, "nodes"))),
          grouped(static_cast<double>(table_count(dir.file("direct.db"), "signals"))),
          grouped(static_cast<double>(d.change_events))));
      const double direct_rate = static_cast<double>(d.rows) / d.seconds;
      std::cout << fmt::format(
          "{:>5} {:>6} {:>8} {:>9} {:>8.2f} {:>10} {:>7.1f} {:>7.1f} {:>6} | {:>10} {:>6.2f}x\n",
          nodes, sweeps, grouped(static_cast<double>(s.batches)),
          grouped(static_cast<double>(s.records)), s.elapsed_sec, grouped(s.records_per_sec),
          s.latency_p50_ms, s.latency_p95_ms, s.http_errors, grouped(direct_rate),
          s.records_per_sec / direct_rate);
      // The rates compare like with like only if both sides handled the same number of records, so
      // a difference or an HTTP error is printed under the row. The exit status stays as it is;
      // only an exception changes it.
      if (s.records != d.rows || s.http_errors > 0) {
        std::cout << fmt::format("      note: server took {} records, direct writer {} rows{}\n",
                                 s.records, d.rows,
                                 s.last_error.empty() ? "" : "; last error: " + s.last_error);
      }
      std::cout << std::flush;
    } catch (const std::exception& e) {
      // A failure costs only this node count: the loop goes on with the next one, and the exit
      // status remembers it.
      std::cout << fmt::format("{:>5} failed: {}\n", nodes, e.what()) << std::flush;
      status = 1;
    }
  }
  // The heading widths follow the columns below them: four columns of 10 and three spaces make 43,
  // two columns and one space make 21.
  std::cout << "\nratio = server records/s / direct records/s (1.00x would mean no cost beyond "
               "the SQLite writes).\n\nRows written (the direct writer keeps no node rows "
               "and no presence events):\n"
            << fmt::format("{:>5} {:-^43} | {:-^21}\n", "", " server ", " direct ")
            << fmt::format("{:>5} {:>10} {:>10} {:>10} {:>10} | {:>10} {:>10}\n", "nodes",
                           "signals", "changes", "presence", "nodes", "signals", "changes");
  for (const std::string& line : written) std::cout << line << "\n";
  std::cout << "\n" << std::flush;
  return status;
}
