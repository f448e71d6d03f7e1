// Comparison analytics: a cold GET /api/analytics/compare over 500,000 signals of 4 nodes,
// against `sqlite3 -csv` reading the same 24 columns of the same table to /dev/null (the cost
// of one scan). Prints both times, their ratio over 3 runs, and the server's anonymous memory
// growth while it computes.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "nodesim/http_client.hpp"
#include "nodesim/node.hpp"
#include "nodesim/sweep_model.hpp"
#include "support/figures.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/sqlite3_cli.hpp"
#include "support/sqlite_direct_writer.hpp"
#include "support/temp_dir.hpp"

// Prepares a table of signals offline, then has a server compute over it while its memory is
// sampled. The fill goes through the direct writer and ends before the server process starts, so
// ingest work is in neither the times nor the memory figures. Each run pairs one server request
// with one sqlite3 scan of the same file, and the pairs are kept in parallel vectors indexed by
// run. The verdict is the median of the per-run ratios, not a ratio of medians.
extern char** environ;

namespace {

using namespace quellor;
using namespace quellor::bench;

constexpr int kNodes = 4;
constexpr int kPerNode = 125'000;
// Must divide kPerNode, since only full flushes are written: 125,000 signals make 5 flushes per
// pass, and 4 nodes with 2 passes make 40 in all.
constexpr int kPerFlush = 25'000;
constexpr int kRuns = 3;

// The columns the comparison pass reads.
constexpr const char* kBaselineSql =
    "SELECT id, freq_mhz, band, subband, power_db, prev_power_db, avg_power_db, peak_power_db, "
    "min_power_db, snr_db, bandwidth_khz, hits, match_tag, signal_type, match_ref, status, "
    "node_id, lat, lon, alt, first_seen, last_seen, first_seen_epoch, last_seen_epoch "
    "FROM signals";

constexpr std::string_view kTags[] = {"NEW",     "ADS-B", "LTE-B20", "GSM-900",
                                      "WIFI-2G", "DECT",  "ISM-433", "PMR446"};

double time_sqlite3_csv(const std::string& db) { return time_sqlite3({"-csv", db, kBaselineSql}); }

// 500,000 signals spread over 1-6,000 MHz, two flushes per signal so that powers have a
// previous value, written straight into the file the server then opens.
void fill(const std::string& path) {
  // Local to this function, so the writer is destroyed before main starts the server on the same
  // file.
  SqliteDirectWriter writer(path);
  for (int n = 0; n < kNodes; ++n) {
    nodesim::NodeIdentity node;
    node.node_id = fmt::format("node-{}", n + 1);
    node.lat = 48.0 + n;
    node.lon = 11.0 + n;
    node.alt = 500.0;
    // Pass 1 has to be complete before pass 2, because the second pass repeats the same
    // frequencies and supplies the newer power.
    for (int pass = 1; pass <= 2; ++pass) {
      for (int first = 0; first < kPerNode; first += kPerFlush) {
        std::vector<nodesim::Detection> flush;
        flush.reserve(kPerFlush);
        for (int i = first; i < first + kPerFlush; ++i) {
          nodesim::Detection d;
          // The pass is not part of the formula, so both passes hit the same signal. Steps are 45
          // kHz, and each node is shifted by 10 kHz: i = 2 on the second node gives 1.0 + 0.09 +
          // 0.01 = 1.10 MHz.
          d.freq_mhz = 1.0 + i * 0.045 + n * 0.01;
          // The second pass moves the power by -0.9 to +0.9 in steps of 0.3: i = 0 goes from -95.0
          // to -95.9, i = 6 from -89.0 to -88.1, and i = 3 stays where it was.
          d.power_db = -95.0 + (i % 60) + (pass == 2 ? (i % 7) * 0.3 - 0.9 : 0.0);
          d.noise_floor_db = -105.0;
          d.bandwidth_khz = 12.5 + (i % 4) * 5;
          d.hits = 1 + i % 5;
          d.match_tag = kTags[static_cast<std::size_t>(i) % std::size(kTags)];
          flush.push_back(d);
        }
        writer.write_flush(node, pass, flush);
      }
    }
  }
}

// Sorts its own copy, so the caller's vector keeps its run order. Needs at least one value; three
// runs give the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  try {
    nodesim::init_http();
    TempDir dir;
    fill(dir.path() + "/quellor_server.db");
    ServerProcess server(dir.path());
    nodesim::HttpClient(server.base_url(), 60.0).post("/api/ram/optimize", "", {});

    std::vector<double> server_sec, sqlite_sec, ratios;
    std::int64_t anon_growth_kb = 0;
    for (int run = 0; run < kRuns; ++run) {
      // A different window each run: a new cache key, so every run computes.
      const std::string url = server.base_url() + "/api/analytics/compare?active_window_sec=" +
                              std::to_string(300 + run);
      // The reading has to precede the sampler and the request, because the peak is judged against
      // it.
      const std::int64_t anon_before = read_status_kb(server.pid(), "RssAnon");
      StatusSampler anon(server.pid(), "RssAnon");
      GetResult g = http_get_count(url);
      // Keeps the worst run; a run whose memory shrank cannot pull the figure below 0.
      anon_growth_kb = std::max(anon_growth_kb, anon.stop_and_peak_kb() - anon_before);
      if (g.status != 200) throw std::runtime_error("compare failed: " + g.head);
      server_sec.push_back(g.seconds);
      sqlite_sec.push_back(time_sqlite3_csv(server.db_path()));
      // Server time over sqlite3 time, taken within the same run: 0.5 s against 1.0 s gives 0.50,
      // and lower is better for the server.
      ratios.push_back(server_sec.back() / sqlite_sec.back());
    }

    std::cout << fmt::format(
        "Comparison analytics: cold GET /api/analytics/compare over {} signals of {} nodes "
        "(SQLite);\nbaseline: `sqlite3 -csv` reading the same 24 columns of `signals` to "
        "/dev/null.\n\n",
        grouped(kNodes * kPerNode), kNodes);
    for (int run = 0; run < kRuns; ++run) {
      std::cout << fmt::format("  run {}: server {:.2f} s, sqlite3 {:.2f} s, ratio {:.2f}\n",
                               run + 1, server_sec[static_cast<std::size_t>(run)],
                               sqlite_sec[static_cast<std::size_t>(run)],
                               ratios[static_cast<std::size_t>(run)]);
    }
    std::cout << fmt::format(
        "  ratio                {:.2f}x median (server time / sqlite3 time; spread {:.2f}-{:.2f}; "
        "target <= 1.0)\n",
        median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    std::cout << fmt::format(
        "  server RssAnon       peak growth +{} during a compare (target < 64 MiB)\n\n",
        mib(anon_growth_kb * 1024));
    return 0;
  } catch (const std::exception& e) {
    std::cout << "Comparison analytics benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
