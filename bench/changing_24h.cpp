// Most-changing signals: a cold GET /api/analytics/changing_24h over 1,000,000 change events of
// 5,000 signals (4 nodes) in one closed window, against `sqlite3` running the view's main
// grouped query (the per-signal rollup of the window) on the same file. Prints both times and
// their ratio for 3 runs (each with another ranking key, so each misses the cache), and the
// server's anonymous memory growth while it computes.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analytics/gone_window.hpp"
#include "common/clock.hpp"
#include "nodesim/http_client.hpp"
#include "support/figures.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/sqlite3_cli.hpp"
#include "support/sqlite_direct_writer.hpp"
#include "support/temp_dir.hpp"

// Builds a synthetic event history directly in SQLite, starts a server on the finished file and
// then times the two readers in turn. The window is resolved once and shared: its start places the
// events, its bounds go into the baseline query and its date into the request, so all three must
// come from the same object. Within a run the server answers first and sqlite3 follows, and the
// two times form one ratio. The summary reports the median of those ratios and the largest memory
// growth of the runs.
extern char** environ;

namespace {

using namespace quellor;
using namespace quellor::bench;

constexpr int kNodes = 4;
constexpr int kSignalsPerNode = 1'250;
constexpr int kEventsPerSignal = 200;
constexpr int kRuns = 3;
// Needs one key per run. Raising kRuns to 4 without adding a key would leave kSorts[3] null, and
// the URL is built by appending that pointer to a string.
constexpr const char* kSorts[kRuns] = {"power_swing_db", "total_abs_delta_db", "change_events"};

// The main grouped query of the view, as an operator would type it: one row per signal of the
// window with its counted changes, their sum and maximum, the extremes and the first and last
// moments.
std::string baseline_sql(double start, double end) {
  // The window is half-open: an event at start counts, one at end does not. Changes below 0.05 add
  // nothing to the count, sum or maximum, but their powers still enter the extremes. A delta of
  // exactly 0.05 is a counted change, yet neither a rise nor a fall, since those two tests are
  // strict.
  return fmt::format(
      "SELECT node_id, freq_bucket, MAX(freq_mhz), MAX(band), MAX(subband), MAX(match_tag), "
      "MAX(hits), SUM(CASE WHEN abs_delta_db >= 0.05 THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN abs_delta_db >= 0.05 THEN abs_delta_db ELSE 0.0 END), "
      "MAX(CASE WHEN abs_delta_db >= 0.05 THEN abs_delta_db ELSE 0.0 END), "
      "SUM(CASE WHEN delta_db > 0.05 THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN delta_db < -0.05 THEN 1 ELSE 0 END), "
      "MIN(CASE WHEN prev_power_db < power_db THEN prev_power_db ELSE power_db END), "
      "MAX(CASE WHEN prev_power_db > power_db THEN prev_power_db ELSE power_db END), "
      "MIN(recorded_epoch), MAX(recorded_epoch) FROM signal_change_events "
      "WHERE recorded_epoch >= {:.1f} AND recorded_epoch < {:.1f} GROUP BY node_id, freq_bucket",
      start, end);
}

double time_sqlite3(const std::string& db, const std::string& sql) {
  // The qualified name is required: inside this namespace the wrapper's own name hides the shared
  // helper.
  return quellor::bench::time_sqlite3({db, sql});
}

// SQLITE_ROW and SQLITE_DONE pass as well, so the same check serves sqlite3_step and the calls
// that return SQLITE_OK.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The server's schema (through the direct writer), then the change events of every signal in
// chronological order, spread evenly over the window, as one transaction.
void fill(const std::string& path, double start) {
  { SqliteDirectWriter schema(path); }
  // The schema writer lived only for its block, so it is already destroyed when this second
  // connection opens.
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO signal_change_events (node_id, freq_mhz, freq_bucket, band, subband, "
            "match_tag, prev_power_db, power_db, delta_db, abs_delta_db, hits, recorded_at, "
            "recorded_epoch) VALUES (?, ?, ?, '1-1000 MHz', 'VHF', 'ISM', ?, ?, ?, ?, 3, "
            "'2000-01-01 00:00:00', ?)",
            -1, &st, nullptr),
        db, "prepare");
  // 86,400 s over 200 events gives each signal one event every 432 s.
  const double step = 86'400.0 / kEventsPerSignal;
  std::vector<double> power(kNodes * kSignalsPerNode, -80.0);
  for (int e = 0; e < kEventsPerSignal; ++e) {
    for (int n = 0; n < kNodes; ++n) {
      const std::string node = fmt::format("node-{}", n + 1);
      for (int s = 0; s < kSignalsPerNode; ++s) {
        const int k = n * kSignalsPerNode + s;
        // The previous power is the one stored by this signal's last event, so the deltas form an
        // unbroken chain that starts at -80.
        const double prev = power[static_cast<std::size_t>(k)];
        // k shifts the phase and s % 7 sets the speed, so signals swing differently, within -95 to
        // -60. For e = 0 and k = 0 the result is -80 and the delta 0, which the baseline does not
        // count; for k = 1 it is about -66.9, a delta of 13.1.
        const double next = -80.0 + 15.0 * std::sin(0.05 * e * (1 + s % 7) + k) + (s % 11) * 0.5;
        power[static_cast<std::size_t>(k)] = next;
        const double freq = 100.0 + s * 0.5;
        const double delta = next - prev;
        sqlite3_bind_text(st, 1, node.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(st, 2, freq);
        // 100.5 MHz gives 20100, and neighbouring signals lie 100 buckets apart. Nodes reuse the
        // same frequencies, so only node_id together with the bucket identifies one of the 5,000
        // signals.
        sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(std::llround(freq * 200)));
        sqlite3_bind_double(st, 4, prev);
        sqlite3_bind_double(st, 5, next);
        sqlite3_bind_double(st, 6, delta);
        sqlite3_bind_double(st, 7, std::abs(delta));
        // Signals are staggered by 432 / 5,000 = 0.0864 s, which keeps the inserts in time order.
        // The last event falls at 199 * 432 + 4,999 * 0.0864 = 86,399.9 s, still inside the
        // window.
        sqlite3_bind_double(st, 8, start + e * step + k * (step / (kNodes * kSignalsPerNode)));
        check(sqlite3_step(st), db, "insert");
        sqlite3_reset(st);
      }
    }
  }
  // The statement must be finalized before sqlite3_close, which refuses to close a connection that
  // still has open statements.
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// Takes a copy, so the caller's values stay in run order for the per-run lines. The input must not
// be empty; an even count yields the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  try {
    nodesim::init_http();
    TempDir dir;
    // A closed window: the one that started two days ago at noon UTC.
    const analytics::GoneWindow w =
        analytics::resolve_noon_to_noon_window("", 0, now_epoch() - 2 * 86'400.0);
    // Must finish before the server starts, so that the server opens a complete file and the fill
    // competes with nobody for the write lock.
    fill(dir.path() + "/quellor_server.db", w.start_epoch);
    ServerProcess server(dir.path());
    nodesim::HttpClient(server.base_url(), 60.0).post("/api/ram/optimize", "", {});
    const std::string sql = baseline_sql(w.start_epoch, w.end_epoch);

    std::vector<double> server_sec, sqlite_sec, ratios;
    std::int64_t anon_growth_kb = 0;
    for (int run = 0; run < kRuns; ++run) {
      const std::string url = server.base_url() +
                              "/api/analytics/changing_24h?window_date=" + w.window_date +
                              "&sort_by=" + kSorts[run];
      const std::int64_t anon_before = read_status_kb(server.pid(), "RssAnon");
      StatusSampler anon(server.pid(), "RssAnon");
      GetResult g = http_get_count(url);
      // Growth is measured against a fresh reading in each run and the largest is kept. The start
      // value of 0 means that shrinking memory is reported as no growth.
      anon_growth_kb = std::max(anon_growth_kb, anon.stop_and_peak_kb() - anon_before);
      if (g.status != 200) throw std::runtime_error("changing_24h failed: " + g.head);
      server_sec.push_back(g.seconds);
      sqlite_sec.push_back(time_sqlite3(server.db_path(), sql));
      // This is time over time, so a value below 1 means the server was faster.
      ratios.push_back(server_sec.back() / sqlite_sec.back());
    }

    std::cout << fmt::format(
        "Most-changing signals: cold GET /api/analytics/changing_24h (unlimited) over {} change "
        "events of {} signals ({} nodes) in one window (SQLite);\nbaseline: `sqlite3` running "
        "the main grouped query (one row per signal of the window) on the same file.\n\n",
        grouped(kNodes * kSignalsPerNode * kEventsPerSignal), grouped(kNodes * kSignalsPerNode),
        kNodes);
    for (int run = 0; run < kRuns; ++run) {
      const auto i = static_cast<std::size_t>(run);
      std::cout << fmt::format("  run {} ({}): server {:.2f} s, sqlite3 {:.2f} s, ratio {:.2f}\n",
                               run + 1, kSorts[run], server_sec[i], sqlite_sec[i], ratios[i]);
    }
    std::cout << fmt::format(
        "  ratio                {:.2f}x median (server time / sqlite3 time; spread {:.2f}-{:.2f}; "
        "target <= 3.0)\n",
        median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    std::cout << fmt::format(
        "  server RssAnon       peak growth +{} during a computation (target < 100 MB)\n\n",
        mib(anon_growth_kb * 1024));
    return 0;
  } catch (const std::exception& e) {
    std::cout << "Most-changing signals benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
