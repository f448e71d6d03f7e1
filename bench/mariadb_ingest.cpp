// MariaDB ingest: the server on a private MariaDB with 4 nodes posting 2,000-record flushes
// whose powers alternate (after the first flush every record updates its row and logs a change
// event), next to a direct writer that sends the same rows with the same batched statements
// straight to the same MariaDB (one transaction per flush), in each of 3 runs. Then the time of
// one 2,000-record ingest with the database reached directly and through a proxy that delays
// every byte by 50 ms each way, with the round trips the ingest made through it.
//
// Usage: bench_mariadb_ingest [--flushes N] [--delay-ms D]
//   N: flushes per node and run (default 20); D: the proxy's delay each way (default 50).
// The server and the direct writer take turns going first, run by run.
// The server is the one built beside the benches, or $QUELLOR_SERVER_BIN (to measure another
// build against the same baseline).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "nodesim/http_client.hpp"
#include "nodesim/node.hpp"
#include "nodesim/payload.hpp"
#include "storage/mariadb_connection.hpp"
#include "support/delay_proxy.hpp"
#include "support/figures.hpp"
#include "support/mysql_direct_writer.hpp"
#include "support/private_mariadb.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quellor;
using namespace quellor::bench;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 4;
constexpr int kRecords = 2000;
constexpr int kRuns = 3;
constexpr int kLatencyUpdates = 3;          // timed update flushes per latency row
constexpr double kLatencyBudgetSec = 60.0;  // fewer when one flush takes longer than this
constexpr double kPostTimeoutSec = 3600.0;

struct Options {
  int flushes = 20;
  int delay_ms = 50;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--flushes" && value > 0) {
      o.flushes = value;
    } else if (name == "--delay-ms" && value > 0) {
      o.delay_ms = value;
    } else {
      std::cerr << "usage: bench_mariadb_ingest [--flushes N] [--delay-ms D]" << std::endl;
      std::exit(2);
    }
  }
  if (argc % 2 == 0) {
    std::cerr << "usage: bench_mariadb_ingest [--flushes N] [--delay-ms D]" << std::endl;
    std::exit(2);
  }
  return o;
}

nodesim::NodeIdentity node_identity(int k) {
  nodesim::NodeIdentity n;
  n.node_id = fmt::format("bench-node-{}", k + 1);
  n.lat = 52.1 + 0.01 * k;
  n.lon = 5.2;
  n.alt = 10.0;
  return n;
}

// The detections of flush `f` (the same 2,000 signals every time, 3 dB lower in odd flushes).
std::vector<nodesim::Detection> detections(int f) {
  std::vector<nodesim::Detection> out(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    nodesim::Detection& d = out[static_cast<std::size_t>(i)];
    d.freq_mhz = 400.0 + i * 0.025;
    d.power_db = -60.0 - (i % 20) - (f % 2) * 3.0;
    d.noise_floor_db = -95.0;
    d.bandwidth_khz = 12.5;
    d.hits = 1;
    d.match_tag = "NEW";
  }
  return out;
}

std::string body(const nodesim::NodeIdentity& node, int f) {
  nodesim::FlushHeader h = nodesim::flush_header(node, f + 1);
  return nodesim::build_payload(h, now_epoch(), detections(f));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct ServerRun {
  double records_per_sec = 0.0;
  double p50_ms = 0.0;
  int errors = 0;
  std::string last_error;
};

// 4 nodes post `flushes` flushes each, as fast as the server answers.
ServerRun run_server(const TempDir& dir, const std::string& db_url, int flushes) {
  std::vector<nodesim::NodeIdentity> nodes;
  std::vector<std::vector<std::string>> bodies(kNodes);
  for (int k = 0; k < kNodes; ++k) {
    nodes.push_back(node_identity(k));
    for (int f = 0; f < flushes; ++f) bodies[k].push_back(body(nodes.back(), f));
  }
  ServerProcess server(dir.path(), {"--db-url", db_url});
  std::vector<std::vector<double>> latencies(kNodes);
  std::atomic<int> errors{0};
  std::mutex error_mutex;
  std::string last_error;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < kNodes; ++k) {
    threads.emplace_back([&, k] {
      nodesim::HttpClient client(server.base_url(), kPostTimeoutSec);
      while (!go) std::this_thread::yield();
      for (const std::string& b : bodies[k]) {
        const nodesim::HttpResponse r =
            client.post("/api/ingest", b, {"Content-Type: application/json"});
        latencies[k].push_back(r.seconds * 1000.0);
        if (r.status != 200) {
          ++errors;
          std::lock_guard lock(error_mutex);
          last_error = r.error.empty() ? r.body.substr(0, 200) : r.error;
        }
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  ServerRun r;
  r.records_per_sec = static_cast<double>(kNodes) * flushes * kRecords / seconds;
  r.p50_ms = median(all);
  r.errors = errors;
  r.last_error = last_error;
  return r;
}

// The same flushes in the same order (the nodes taking turns), written directly.
double run_direct(const storage::DbConfig& config, int flushes) {
  MysqlDirectWriter writer(config);
  std::vector<nodesim::NodeIdentity> nodes;
  for (int k = 0; k < kNodes; ++k) nodes.push_back(node_identity(k));
  const std::vector<std::vector<nodesim::Detection>> phases = {detections(0), detections(1)};
  const auto start = Clock::now();
  for (int f = 0; f < flushes; ++f) {
    for (int k = 0; k < kNodes; ++k) writer.write_flush(nodes[k], f + 1, phases[f % 2]);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(writer.rows()) / seconds;
}

struct LatencyRow {
  double new_ms = 0.0;
  std::int64_t new_round_trips = -1;
  std::vector<double> update_ms;
  std::int64_t update_round_trips = -1;
};

// One node posts a flush of new signals, then update flushes, each timed alone.
LatencyRow time_batches(const TempDir& dir, const PrivateMariaDb& mariadb, const std::string& name,
                        DelayProxy* proxy) {
  // The schema is made beforehand, so the server's start does not crawl through the delay.
  mariadb.create_database(name, /*with_schema=*/true);
  ServerProcess server(dir.path(), {"--db-url", mariadb.url(name, proxy ? proxy->port() : 0)});
  nodesim::HttpClient client(server.base_url(), kPostTimeoutSec);
  const nodesim::NodeIdentity node = node_identity(0);
  LatencyRow row;
  for (int f = 0; f <= kLatencyUpdates; ++f) {
    const std::string b = body(node, f);
    if (proxy) proxy->reset_round_trips();
    const nodesim::HttpResponse r =
        client.post("/api/ingest", b, {"Content-Type: application/json"});
    if (r.status != 200) {
      throw std::runtime_error("ingest failed: " + (r.error.empty() ? r.body : r.error));
    }
    const std::int64_t trips = proxy ? proxy->round_trips() : -1;
    if (f == 0) {
      row.new_ms = r.seconds * 1000.0;
      row.new_round_trips = trips;
    } else {
      row.update_ms.push_back(r.seconds * 1000.0);
      row.update_round_trips = trips;
      if (r.seconds > kLatencyBudgetSec) break;
    }
  }
  return row;
}

// The round trip to the database through `proxy` (the fastest of 5 "SELECT 1").
double proxy_round_trip_ms(const PrivateMariaDb& mariadb, const DelayProxy& proxy) {
  storage::DbConfig config = mariadb.create_database("rtt_probe");
  config.port = proxy.port();
  auto conn = storage::MariaDbConnection::open(config);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    conn->execute("SELECT 1 AS one");
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

std::string trips_text(std::int64_t trips) { return trips < 0 ? "-" : std::to_string(trips); }

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::cout << fmt::format(
      "MariaDB ingest: {} nodes posting {}-record flushes of alternating power ({} per node and "
      "run),\nthe server ({}) on a private MariaDB; baseline: the same rows sent straight to the "
      "same\nMariaDB by a direct writer (the server's batched signal upserts + change events, one "
      "transaction per flush).\ncommand: bench_mariadb_ingest --flushes {} --delay-ms {}\n\n",
      kNodes, grouped(kRecords), o.flushes, server_binary(), o.flushes, o.delay_ms);
  int status = 0;
  try {
    TempDir dir;
    PrivateMariaDb mariadb(dir.file("mariadb"));

    std::cout << fmt::format("{:>4} {:>12} {:>8} {:>7} | {:>12} {:>7}\n", "run", "server r/s",
                             "p50 ms", "errors", "direct r/s", "ratio")
              << std::flush;
    std::vector<double> server_rates, direct_rates, ratios;
    for (int run = 1; run <= kRuns; ++run) {
      const std::string server_db = fmt::format("bench_server_{}", run);
      mariadb.create_database(server_db);
      const storage::DbConfig direct_db =
          mariadb.create_database(fmt::format("bench_direct_{}", run), /*with_schema=*/true);
      ServerRun s;
      double direct = 0.0;
      if (run % 2 == 1) {
        s = run_server(dir, mariadb.url(server_db), o.flushes);
        direct = run_direct(direct_db, o.flushes);
      } else {
        direct = run_direct(direct_db, o.flushes);
        s = run_server(dir, mariadb.url(server_db), o.flushes);
      }
      server_rates.push_back(s.records_per_sec);
      direct_rates.push_back(direct);
      ratios.push_back(s.records_per_sec / direct);
      std::cout << fmt::format("{:>4} {:>12} {:>8.1f} {:>7} | {:>12} {:>6.2f}x\n", run,
                               grouped(s.records_per_sec), s.p50_ms, s.errors, grouped(direct),
                               ratios.back());
      if (s.errors > 0) std::cout << "     last error: " << s.last_error << "\n";
      std::cout << std::flush;
      if (s.errors > 0) status = 1;
    }
    auto spread = [](std::vector<double> v, const char* format) {
      std::sort(v.begin(), v.end());
      return fmt::format(fmt::runtime(format), v.front(), v[v.size() / 2], v.back());
    };
    std::cout << "\nover " << kRuns << " runs (min / median / max):\n"
              << "  server r/s  " << spread(server_rates, "{:.0f} / {:.0f} / {:.0f}") << "\n"
              << "  direct r/s  " << spread(direct_rates, "{:.0f} / {:.0f} / {:.0f}") << "\n"
              << "  ratio       " << spread(ratios, "{:.2f} / {:.2f} / {:.2f}")
              << "   (server records/s / direct records/s; target >= 0.70)\n\n"
              << std::flush;

    std::cout << fmt::format(
        "One {}-record flush, one node, a fresh server and database; the database reached "
        "directly,\nthen through a proxy delaying every byte by {} ms each way. Update flushes: "
        "median of up to {}.\n",
        grouped(kRecords), o.delay_ms, kLatencyUpdates);
    DelayProxy proxy(mariadb.port(), std::chrono::milliseconds(o.delay_ms));
    std::cout << fmt::format("measured round trip through the proxy: {:.1f} ms\n\n",
                             proxy_round_trip_ms(mariadb, proxy));
    std::cout << fmt::format("{:>16} {:>14} {:>12} {:>15} {:>12}\n", "database", "new flush ms",
                             "round trips", "update flush ms", "round trips");
    for (DelayProxy* p : {static_cast<DelayProxy*>(nullptr), &proxy}) {
      const LatencyRow row =
          time_batches(dir, mariadb, p ? "bench_delayed" : "bench_direct_lat", p);
      std::cout << fmt::format("{:>16} {:>14.1f} {:>12} {:>15.1f} {:>12}\n",
                               p ? fmt::format("+{} ms each way", o.delay_ms) : "direct",
                               row.new_ms, trips_text(row.new_round_trips), median(row.update_ms),
                               trips_text(row.update_round_trips))
                << std::flush;
    }
    std::cout << "\n";
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << "\n";
    status = 1;
  }
  return status;
}
