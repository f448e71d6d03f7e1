// Ingest stalls while the database is optimized.
//
// 1. SQLite, a file of at least 1 GiB (change events; 1 % of them older than the retention, as
//    after ten minutes of a busy server): a server child process takes one-record ingests
//    back to back while DB_OPTIMIZE (the whole run under the write lock, VACUUM included) and
//    then AUTO_OPTIMIZE (chunked pruning, short holds, no VACUUM while few pages are free) run
//    on a fresh copy of the file each. The worst ingest wait during each run is printed beside
//    the worst wait over the same time on the idle server, with the task's own duration.
// 2. MariaDB, 1,000,000 old change events: DB_OPTIMIZE (at most 100,000 per run) and
//    AUTO_OPTIMIZE (at most 10,000 per run) each run until nothing old is left, on a database of
//    their own, with the same ingest client; worst wait against the idle baseline (target < 2 s).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "nlohmann/json.hpp"
#include "nodesim/http_client.hpp"
#include "storage/db_config.hpp"
#include "storage/mariadb_connection.hpp"
#include "storage/signal_database.hpp"
#include "support/figures.hpp"
#include "support/private_mariadb.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quellor;
using namespace quellor::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t kTargetBytes = std::int64_t{1} << 30;
constexpr std::int64_t kRowsPerTxn = 500'000;
constexpr int kSqliteRuns = 1;
constexpr int kMysqlDoublings = 20;  // 2^20 = 1,048,576 old change events
constexpr double kDay = 86400.0;
constexpr double kNodeTimeoutSec = 30.0;  // a node's request time-out

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string spread_ms(std::vector<double> s) {
  std::sort(s.begin(), s.end());
  return fmt::format("median {:.0f} ms (min {:.0f}, max {:.0f})", s[s.size() / 2] * 1000,
                     s.front() * 1000, s.back() * 1000);
}

constexpr const char* kColumns =
    "node_id, freq_mhz, freq_bucket, band, subband, match_tag, prev_power_db, power_db, "
    "delta_db, abs_delta_db, hits, recorded_at, recorded_epoch";

// Builds a SQLite file of at least kTargetBytes of change events, 1 in 100 older than the
// retention, in transactions of kRowsPerTxn rows. Returns the number of rows.
std::int64_t build_sqlite_file(const std::string& path, double now) {
  storage::DbOptions options;
  options.db_path = path;
  storage::SignalDatabase db(storage::parse_db_config(options), 5.0, 120.0, "", 3, 0.0);
  std::int64_t rows = 0;
  while (static_cast<std::int64_t>(fs::file_size(path)) < kTargetBytes) {
    db.write_txn([&](storage::Connection& c) {
      c.execute(
          fmt::format("WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                      "INSERT INTO signal_change_events ({}) SELECT 'rx-' || (i % 16), "
                      "100.0 + (i % 50000) * 0.02, 20000 + (i % 50000) * 4, '1-1000 MHz', "
                      "'100-300 MHz', 'TAG_' || (i % 200), -70.0, -64.5, 5.5, 5.5, 1 + i % 50, "
                      "'2026-01-01T00:00:00Z', CASE WHEN i % 100 = 0 THEN ? - 20 * {} + i * 1e-3 "
                      "ELSE ? - 13 * {} + i * 1e-3 END FROM n",
                      kColumns, kDay, kDay),
          {rows + 1, rows + kRowsPerTxn, now, now});
    });
    rows += kRowsPerTxn;
    db.with_conn([](storage::Connection& c) { c.execute("PRAGMA wal_checkpoint(TRUNCATE);"); });
  }
  return rows;
}

// One-record ingests back to back on their own connection while `running`; keeps every
// (start offset, latency).
class IngestProbe {
 public:
  explicit IngestProbe(const std::string& base_url) : base_url_(base_url) {
    thread_ = std::thread([this] { loop(); });
  }
  ~IngestProbe() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // The worst latency of ingests that overlapped [from, to] (seconds since the probe began).
  double worst_between(double from, double to) {
    std::lock_guard lock(mutex_);
    double worst = 0.0;
    for (const auto& [start, latency] : samples_) {
      if (start + latency >= from && start <= to) worst = std::max(worst, latency);
    }
    return worst;
  }
  double now() const { return seconds_since(started_); }
  int failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  // Ingests that took longer than a node waits (it would have lost its batch).
  int over_node_timeout() {
    std::lock_guard lock(mutex_);
    return over_node_timeout_;
  }

 private:
  void loop() {
    nodesim::HttpClient client(base_url_, 900.0);
    int n = 0;
    while (running_) {
      const double start = now();
      auto r = client.post(
          "/api/ingest",
          fmt::format(
              R"({{"node_id":"bench-live","signals":[{{"freq_mhz":{:.3f},"power_db":-50}}]}})",
              5000.0 + (n++ % 2000) * 0.5),
          {"Content-Type: application/json"});
      const double latency = now() - start;
      std::lock_guard lock(mutex_);
      samples_.emplace_back(start, latency);
      if (r.status != 200) ++failed_;
      if (latency > kNodeTimeoutSec) ++over_node_timeout_;
    }
  }

  std::string base_url_;
  Clock::time_point started_ = Clock::now();
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<std::pair<double, double>> samples_;
  int failed_ = 0;
  int over_node_timeout_ = 0;
  std::thread thread_;
};

// Runs one task through POST /api/tasks/run; returns its result object.
nlohmann::json run_task(const std::string& base_url, const std::string& type) {
  nodesim::HttpClient client(base_url, 3600.0);
  auto r = client.post("/api/tasks/run", fmt::format(R"({{"task_type":"{}"}})", type),
                       {"Content-Type: application/json"});
  if (r.status != 200) throw std::runtime_error(type + " failed: " + r.body + r.error);
  return nlohmann::json::parse(r.body)["result"];
}

struct StallFigures {
  double task_s = 0.0;
  double worst_during = 0.0;
  double worst_idle = 0.0;
  std::string operations;
  int runs = 0;
  int failed = 0;
  int over_node_timeout = 0;
};

// Idle window of `idle_sec` first, then the task (repeated while `again` says so).
template <class Again>
StallFigures measure(const std::string& base_url, const std::string& type, double idle_sec,
                     Again again) {
  IngestProbe probe(base_url);
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_sec));
  StallFigures f;
  const double idle_end = probe.now();
  f.worst_idle = probe.worst_between(0.5, idle_end);
  const double from = probe.now();
  nlohmann::json result;
  do {
    result = run_task(base_url, type);
    ++f.runs;
    f.operations = result["operations"].dump();
  } while (again(result));
  const double to = probe.now();
  f.task_s = to - from;
  probe.stop();
  f.worst_during = probe.worst_between(from, to);
  f.failed = probe.failed();
  f.over_node_timeout = probe.over_node_timeout();
  return f;
}

void sqlite_section() {
  TempDir dir;
  const std::string master = dir.file("master.db");
  const auto t0 = Clock::now();
  const std::int64_t rows = build_sqlite_file(master, now_epoch());
  std::cout << fmt::format(
      "1. SQLite file of {} ({} change events, 1 % older than the 14-day retention), built in "
      "{:.0f} s;\n   one-record ingests back to back on a server child process; each run on a "
      "fresh copy of the file (one run each: the file takes minutes to build):\n\n",
      mib(static_cast<std::int64_t>(fs::file_size(master))), grouped(static_cast<double>(rows)),
      seconds_since(t0));
  for (const char* type : {"DB_OPTIMIZE", "AUTO_OPTIMIZE"}) {
    std::vector<double> during, idle, task;
    std::string ops;
    int failed = 0, over = 0;
    for (int run = 0; run < kSqliteRuns; ++run) {
      const std::string run_dir = dir.file(fmt::format("{}-{}", type, run));
      fs::create_directories(run_dir);
      fs::copy_file(master, run_dir + "/quellor_server.db");
      ServerProcess server(run_dir, {"--auto-optimize-sec", "0", "--auto-snapshot-sec", "0"});
      const StallFigures f =
          measure(server.base_url(), type, 8.0, [](const nlohmann::json&) { return false; });
      server.stop();
      fs::remove_all(run_dir);
      during.push_back(f.worst_during);
      idle.push_back(f.worst_idle);
      task.push_back(f.task_s);
      ops = f.operations;
      failed += f.failed;
      over += f.over_node_timeout;
    }
    std::cout << fmt::format("  {:<14} task wall time        {}\n", type, spread_ms(task));
    std::cout << fmt::format("  {:<14} worst ingest, during  {}\n", "", spread_ms(during));
    std::cout << fmt::format("  {:<14} worst ingest, idle    {}\n", "", spread_ms(idle));
    std::vector<double> ratio;
    for (std::size_t i = 0; i < during.size(); ++i) ratio.push_back(during[i] / idle[i]);
    std::sort(ratio.begin(), ratio.end());
    std::cout << fmt::format("  {:<14} during / idle         {:.1f}x (min {:.1f}x, max {:.1f}x)\n",
                             "", ratio[ratio.size() / 2], ratio.front(), ratio.back());
    std::cout << fmt::format("  {:<14} ingests over 30 s     {} (failed: {})\n", "", over, failed);
    std::cout << fmt::format("  {:<14} operations            {}\n\n", "", ops);
  }
}

// Fills database `name` with 2^kMysqlDoublings old change events and 1,000 recent ones.
void fill_mysql(const PrivateMariaDb& maria, const std::string& name, double now) {
  auto conn = storage::MariaDbConnection::open(maria.create_database(name, true));
  conn->execute(fmt::format("INSERT INTO signal_change_events ({}) VALUES ('rx-1', 100.0, 20000, "
                            "'1-1000 MHz', '100-300 MHz', 'T', -70, -64.5, 5.5, 5.5, 1, 'x', ?)",
                            kColumns),
                {now - 20 * kDay});
  for (int i = 0; i < kMysqlDoublings; ++i) {
    conn->execute(fmt::format(
        "INSERT INTO signal_change_events ({0}) SELECT node_id, freq_mhz + 0.01, freq_bucket + 2, "
        "band, subband, match_tag, prev_power_db, power_db, delta_db, abs_delta_db, hits, "
        "recorded_at, recorded_epoch + 0.001 FROM signal_change_events",
        kColumns));
  }
  conn->execute(
      fmt::format(
          "INSERT INTO signal_change_events ({}) SELECT node_id, freq_mhz, freq_bucket, band, "
          "subband, match_tag, prev_power_db, power_db, delta_db, abs_delta_db, hits, recorded_at, "
          "? FROM signal_change_events LIMIT 1000",
          kColumns),
      {now - kDay});
}

void mysql_section() {
  TempDir dir;
  PrivateMariaDb maria(dir.file("mariadb"));
  const double now = now_epoch();
  const auto t0 = Clock::now();
  fill_mysql(maria, "opt_manual", now);
  fill_mysql(maria, "opt_auto", now);
  std::cout << fmt::format(
      "2. MariaDB, {} old change events per database (filled in {:.0f} s); each optimization "
      "runs until\n   nothing old is left, with one-record ingests back to back "
      "(target: worst < 2 s):\n\n",
      grouped(static_cast<double>(std::int64_t{1} << kMysqlDoublings)), seconds_since(t0));
  for (const auto& [type, db] :
       {std::pair{"DB_OPTIMIZE", "opt_manual"}, std::pair{"AUTO_OPTIMIZE", "opt_auto"}}) {
    const std::string run_dir = dir.file(db);
    fs::create_directories(run_dir);
    ServerProcess server(run_dir, {"--db-url", maria.url(db), "--auto-optimize-sec", "0",
                                   "--auto-snapshot-sec", "0"});
    const StallFigures f = measure(server.base_url(), type, 8.0, [](const nlohmann::json& r) {
      return r["operations"].size() > 0 &&
             r["operations"][0].get<std::string>().rfind("PRUNED", 0) == 0;
    });
    server.stop();
    std::cout << fmt::format(
        "  {:<14} {} runs in {:.1f} s; worst ingest during {:.0f} ms, idle {:.0f} ms "
        "({:.1f}x); failed ingests {}\n",
        type, f.runs, f.task_s, f.worst_during * 1000, f.worst_idle * 1000,
        f.worst_during / std::max(1e-6, f.worst_idle), f.failed);
  }
  std::cout << "\n";
}

}  // namespace

int main() {
  try {
    nodesim::init_http();
    std::cout << "Ingest stalls during database optimization (Release builds give the figures "
                 "to compare).\nCommand: bench_optimize_stall\n\n";
    sqlite_section();
    mysql_section();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_optimize_stall: " << e.what() << std::endl;
    return 1;
  }
}
