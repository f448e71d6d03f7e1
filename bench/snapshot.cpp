// History snapshot on a 300,000-signal SQLite file.
//
// 1. The four grouped aggregate queries of a snapshot, run as the server runs them (one pooled
//    connection, no transaction), against the `sqlite3` command-line shell running the same four
//    statements on the same file (its `.timer` figures, and its wall time with process start),
//    three runs each after one warm-up run; prints the ratio per run and the spread.
// 2. A snapshot with archive through POST /api/history/snapshot on a server child process: its
//    wall time, the latency of small ingests posted while it runs (against the same ingests on
//    the idle server), and the growth of the server's anonymous resident memory (RssAnon).
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/history_snapshots.hpp"
#include "analytics/snapshot_sql.hpp"
#include "common/clock.hpp"
#include "nodesim/http_client.hpp"
#include "storage/db_config.hpp"
#include "storage/signal_database.hpp"
#include "support/figures.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/table_count.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace quellor;
using namespace quellor::bench;
using Clock = std::chrono::steady_clock;

constexpr int kSignals = 300'000;
constexpr int kNodes = 16;
constexpr int kTags = 200;
constexpr int kRuns = 3;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::unique_ptr<storage::SignalDatabase> open_file(const std::string& path) {
  storage::DbOptions options;
  options.db_path = path;
  return std::make_unique<storage::SignalDatabase>(storage::parse_db_config(options), 5.0, 120.0,
                                                   "", 3, 0.0);
}

// 300,000 signals over 16 nodes and 200 tags (some empty or NULL), mixed statuses, bands, hits
// (some 0 or NULL) and last-seen times spread over the last 20 minutes.
void fill(const std::string& path, double now) {
  auto db = open_file(path);
  static const char* kBands[] = {"1-1000 MHz", "1000-2000 MHz", "2000-6000 MHz", "Other"};
  static const char* kStatuses[] = {"ACTIVE", "ACTIVE", "ACTIVE", "PASSED", "INACTIVE"};
  const char* sql =
      "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
      "avg_power_db, peak_power_db, min_power_db, snr_db, hits, match_tag, status, node_id, "
      "first_seen, last_seen, first_seen_epoch, last_seen_epoch) "
      "VALUES (?, ?, ?, 'sb', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'x', 'x', ?, ?)";
  // One transaction per 10,000 rows, as ingest batches would be.
  std::vector<storage::Params> rows;
  auto flush = [&] {
    db->write_txn([&](storage::Connection& c) { c.execute_many(sql, rows); });
    rows.clear();
  };
  for (std::int64_t i = 0; i < kSignals; ++i) {
    const std::int64_t node = i % kNodes;
    const std::int64_t bucket = i / kNodes;
    const double power = -40.0 - (i * 7919 % 500) / 10.0;
    const double last = now - (i * 104729 % 1200);
    std::optional<std::string> tag = fmt::format("SIG-{:03}", i * 31 % kTags);
    if (i % 97 == 0) tag = "";
    if (i % 89 == 0) tag.reset();
    std::optional<std::int64_t> hits = i % 50;
    if (i % 83 == 0) hits.reset();
    std::optional<std::string> status = kStatuses[i % 5];
    if (i % 71 == 0) status.reset();
    rows.push_back({100.0 + bucket * 0.025, bucket, kBands[i % 4], power,
                    power + ((i % 3) - 1) * 0.5, power - 0.3, power + 2.0, power - 2.0,
                    (i % 11) * 1.5, hits, tag, status, fmt::format("node-{:02}", node),
                    last - (i % 600), last});
    if (rows.size() == 10'000) flush();
  }
  flush();
}

const std::vector<const std::string*>& aggregate_sqls() {
  static const std::vector<const std::string*> sqls = {
      &analytics::snapshot_sql::header_totals(), &analytics::snapshot_sql::totals_by_tag(),
      &analytics::snapshot_sql::totals_by_node(),
      &analytics::snapshot_sql::totals_by_node_and_tag()};
  return sqls;
}

// User + system CPU seconds of the calling thread.
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0.0;   // server: the four statements; sqlite3: process start to exit
  double timer = 0.0;  // sqlite3 only: sum of the shell's `.timer` real times of the statements
  double cpu = 0.0;    // user + system CPU of the four statements
};

// The four aggregates on one pooled connection, as a table snapshot runs them.
Timing time_server_aggregates(storage::SignalDatabase& db, double cutoff, std::size_t* groups) {
  return db.with_conn([&](storage::Connection& c) {
    const auto t0 = Clock::now();
    const double cpu0 = thread_cpu_seconds();
    std::size_t n = 0;
    for (const std::string* sql : aggregate_sqls()) n += c.execute(*sql, {cutoff}).rows.size();
    Timing t;
    t.cpu = thread_cpu_seconds() - cpu0;
    t.wall = seconds_since(t0);
    if (groups) *groups = n;
    return t;
  });
}

// `sqlite3 <db>` reading `.timer on` and the four statements (the cutoff written in place of the
// bind) from a script; output into a file whose "Run Time:" lines are summed.
Timing time_sqlite3(const std::string& db, const std::string& dir, double cutoff) {
  const std::string script = dir + "/aggregates.sql";
  const std::string output = dir + "/aggregates.out";
  {
    std::ofstream out(script);
    out << ".timer on\n";
    for (const std::string* sql : aggregate_sqls()) {
      std::string text = *sql;
      text.replace(text.find('?'), 1, fmt::format("{:.17g}", cutoff));
      out << text << ";\n";
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {"sqlite3", "-bail", db};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start sqlite3 (scripts/install-deps.sh bench installs it)");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Timing t;
  t.wall = seconds_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed");
  std::ifstream in(output);
  std::string line;
  int timed = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Run Time: real ", 0) == 0) {
      // "Run Time: real R user U sys S"
      std::istringstream fields(line.substr(15));
      double real = 0, user = 0, sys = 0;
      std::string user_word, sys_word;
      fields >> real >> user_word >> user >> sys_word >> sys;
      t.timer += real;
      t.cpu += user + sys;
      ++timed;
    }
  }
  if (timed != 4) throw std::runtime_error("sqlite3 printed " + std::to_string(timed) + " timers");
  return t;
}

// "median (min - max)" of three or more figures, in milliseconds.
std::string spread_ms(std::vector<double> s) {
  std::sort(s.begin(), s.end());
  return fmt::format("{:7.1f} ms (min {:.1f}, max {:.1f})", s[s.size() / 2] * 1000,
                     s.front() * 1000, s.back() * 1000);
}

std::string spread_x(std::vector<double> s) {
  std::sort(s.begin(), s.end());
  return fmt::format("{:.2f}x (min {:.2f}x, max {:.2f}x)", s[s.size() / 2], s.front(), s.back());
}

// One small ingest body with a frequency of its own.
std::string live_body(int n) {
  return fmt::format(
      R"({{"node_id":"bench-live","signals":[{{"freq_mhz":{:.3f},"power_db":-50}}]}})",
      5000.0 + n * 0.5);
}

// Posts a small ingest; returns its latency in seconds.
double post_ingest(nodesim::HttpClient& client, int n) {
  const auto t0 = Clock::now();
  auto r = client.post("/api/ingest", live_body(n), {"Content-Type: application/json"});
  if (r.status != 200) throw std::runtime_error("ingest failed: " + r.body + r.error);
  return seconds_since(t0);
}

void aggregates_section(const std::string& dir, const std::string& db_path, double now) {
  const double cutoff = now - 300.0;
  std::vector<double> server_wall, server_cpu, cli_timer, cli_wall, cli_cpu, ratio_timer,
      ratio_wall, ratio_cpu;
  std::size_t groups = 0;
  double store_s = 0.0;
  {
    auto db = open_file(db_path);
    time_server_aggregates(*db, cutoff, nullptr);  // warm-up (file pages, prepared statements)
    time_sqlite3(db_path, dir, cutoff);
    for (int run = 0; run < kRuns; ++run) {
      const Timing server = time_server_aggregates(*db, cutoff, &groups);
      const Timing cli = time_sqlite3(db_path, dir, cutoff);
      server_wall.push_back(server.wall);
      server_cpu.push_back(server.cpu);
      cli_timer.push_back(cli.timer);
      cli_wall.push_back(cli.wall);
      cli_cpu.push_back(cli.cpu);
      ratio_timer.push_back(server.wall / cli.timer);
      ratio_wall.push_back(server.wall / cli.wall);
      ratio_cpu.push_back(server.cpu / cli.cpu);
    }
    const auto t0 = Clock::now();
    analytics::store_history_snapshot(*db, "bench", "MANUAL", 300.0, now, nullptr, false);
    store_s = seconds_since(t0);
  }
  std::cout << fmt::format(
      "1. Four grouped aggregate queries over {} signals ({} nodes, {} tags; {} result rows), "
      "SQLite file,\n   server connection versus `sqlite3` running the same four statements on "
      "the same file,\n   {} runs after a warm-up, median (min, max):\n\n",
      grouped(kSignals), kNodes, kTags, grouped(static_cast<double>(groups)), kRuns);
  std::cout << "  server wall (pooled conn.)   " << spread_ms(server_wall) << "\n";
  std::cout << "  sqlite3 .timer real          " << spread_ms(cli_timer) << "\n";
  std::cout << "  sqlite3 wall (with start)    " << spread_ms(cli_wall) << "\n";
  std::cout << "  server CPU (user+sys)        " << spread_ms(server_cpu) << "\n";
  std::cout << "  sqlite3 .timer CPU           " << spread_ms(cli_cpu) << "\n";
  std::cout << "  ratio server / sqlite3 timer " << spread_x(ratio_timer) << "   target <= 1.5x\n";
  std::cout << "  ratio server / sqlite3 wall  " << spread_x(ratio_wall) << "\n";
  std::cout << "  ratio of CPU seconds         " << spread_x(ratio_cpu) << "\n";
  std::cout << fmt::format(
      "  whole snapshot without archive (aggregates + header write): {:.1f} ms\n\n",
      store_s * 1000);
}

void archive_section(const std::string& dir) {
  ServerProcess server(dir);
  nodesim::HttpClient live(server.base_url(), 60.0);
  int n = 0;
  std::vector<double> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(post_ingest(live, n++));

  nodesim::HttpClient(server.base_url(), 60.0).post("/api/ram/optimize", "", {});
  const std::int64_t anon_before = read_status_kb(server.pid(), "RssAnon");
  StatusSampler anon(server.pid(), "RssAnon");
  std::atomic<bool> done{false};
  std::string answer;
  double snapshot_s = 0.0;
  std::thread snap([&] {
    nodesim::HttpClient client(server.base_url(), 600.0);
    const auto t0 = Clock::now();
    auto r = client.post("/api/history/snapshot", R"({"label":"bench archive"})",
                         {"Content-Type: application/json"});
    snapshot_s = seconds_since(t0);
    answer = r.status == 200 ? r.body : "HTTP " + std::to_string(r.status) + " " + r.body + r.error;
    done = true;
  });
  const auto started = Clock::now();
  std::vector<double> during;
  std::vector<std::pair<double, double>> slow;  // (start offset, latency) of ingests over 100 ms
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (!done) {
    const double offset = seconds_since(started);
    during.push_back(post_ingest(live, n++));
    if (during.back() > 0.1) slow.emplace_back(offset, during.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  snap.join();
  const std::int64_t anon_peak = anon.stop_and_peak_kb();
  server.stop();
  if (answer.find("\"ok\":true") == std::string::npos) {
    throw std::runtime_error("snapshot failed: " + answer);
  }
  const std::int64_t archived = table_count(server.db_path(), "signal_history_archive");
  if (during.empty()) during.push_back(0.0);

  std::cout << fmt::format(
      "2. Snapshot with archive: POST /api/history/snapshot on a server child process over the "
      "same file;\n   one-record ingests posted every 50 ms while it runs, versus 10 on the idle "
      "server:\n\n");
  std::cout << fmt::format("  snapshot wall time           {:.2f} s, {} archive rows\n", snapshot_s,
                           grouped(static_cast<double>(archived)));
  std::cout << "  ingest latency, idle server  " << spread_ms(idle) << "\n";
  std::cout << fmt::format("  ingest latency, during       {}   ({} ingests; target max < 2 s)\n",
                           spread_ms(during), during.size());
  std::string slow_text;
  for (const auto& [offset, latency] : slow) {
    slow_text += fmt::format(" {:.0f} ms at {:.1f} s;", latency * 1000, offset);
  }
  std::cout << "  ingests over 100 ms         " << (slow.empty() ? " none" : slow_text) << "\n";
  std::cout << fmt::format(
      "  server RssAnon               {} before, peak growth +{}   "
      "(target < 100 MB)\n\n",
      mib(anon_before * 1024), mib((anon_peak - anon_before) * 1024));
}

}  // namespace

int main() {
  try {
    nodesim::init_http();
    TempDir dir;
    const std::string db_path = dir.file("quellor_server.db");
    const double now = now_epoch();
    const auto t0 = Clock::now();
    fill(db_path, now);
    std::cout << fmt::format(
        "History snapshot benchmark ({} signals written in {:.1f} s; Release builds give the "
        "figures to compare).\nCommand: {}\n\n",
        grouped(kSignals), seconds_since(t0), "bench_snapshot");
    aggregates_section(dir.path(), db_path, now);
    archive_section(dir.path());
    return 0;
  } catch (const std::exception& e) {
    std::cout << "History snapshot benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
