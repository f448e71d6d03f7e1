// Saved 24-hour report over 200,000 presence events of one window: POST
// /api/reports/gone_24h/save (report mode: the uncapped missing-signals computation, the CSV and
// JSON files and the stored row) against `sqlite3` running the view's main window read on the
// same file (the window's presence events in event-time index order, to /dev/null). Prints both
// times and their ratio for 3 runs, and the server's anonymous resident memory (RssAnon) peak
// growth during each save, with the spread.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "nodesim/http_client.hpp"
#include "storage/db_config.hpp"
#include "storage/signal_database.hpp"
#include "support/figures.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/sqlite3_cli.hpp"
#include "support/temp_dir.hpp"

// Seeds a day of presence events with a known shape, then asks a server to save the report for
// that day and compares the time with a plain sqlite3 read of the same events. The storage object
// creates the schema, raw SQLite statements fill it, and only then is the server started on the
// file. After the timed runs the query plan of the baseline read is captured through a temporary
// file, so that the report shows how SQLite served it. Counts and file paths in the closing lines
// come from the reply to the last save.
extern char** environ;

namespace {

using namespace quellor;
using namespace quellor::bench;

constexpr int kNodes = 4;
constexpr int kSignalsPerNode = 10'000;
// An odd count makes the last event of each signal a DISAPPEARED one.
constexpr int kEventsPerSignal = 5;    // DISAPPEARED, RETURNED, DISAPPEARED, RETURNED, DISAPPEARED
// These rows are outside the window, so both the report and the baseline read have to leave them
// out.
constexpr int kEventsBefore = 50'000;  // in the day before the window
constexpr int kRuns = 3;
constexpr double kWindowStart = 1714564800.0;  // 2024-05-01T12:00:00Z
// Must name the day on which kWindowStart falls: the server receives the date, while the fill and
// the baseline query use the epoch. Change them together.
constexpr const char* kWindowDate = "2024-05-01";

// The view's main read: the window's presence events, served by idx_spe_ep_node in index order.
const std::string kMainQuery = fmt::format(
    "SELECT id, node_id, freq_mhz, freq_bucket, band, subband, match_tag, event_type, "
    "event_epoch, last_seen_epoch, absent_sec FROM signal_presence_events "
    "WHERE event_epoch >= {:.1f} AND event_epoch < {:.1f} ORDER BY event_epoch",
    kWindowStart, kWindowStart + 86400.0);

// Accepts the two normal results of sqlite3_step besides SQLITE_OK, so one helper covers every
// SQLite call checked here.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The server's schema (created by opening the storage object once), then nodes, signals and
// presence events written straight into the file in one transaction.
void fill(const std::string& path) {
  {
    storage::DbOptions options;
    options.db_path = path;
    storage::SignalDatabase schema(storage::parse_db_config(options), 2.0, 0.0, "", 3, 0.0);
  }
  // The storage object above is destroyed at the end of its block, before this connection opens
  // the file.
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  // Each statement is prepared once and reused for all its rows, which spares parsing the SQL some
  // 290,000 times.
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* signal = nullptr;
  sqlite3_stmt* event = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO nodes (node_id, last_seen, last_sweep_id, "
                           "last_heartbeat_epoch) VALUES (?, '2024-05-02T11:00:00Z', 100, ?)",
                           -1, &node, nullptr),
        db, "prepare nodes");
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO signals (freq_mhz, freq_bucket, band, subband, power_db, prev_power_db, "
            "avg_power_db, peak_power_db, min_power_db, first_seen, last_seen, first_seen_epoch, "
            "last_seen_epoch, node_id, last_sweep_id, match_tag) VALUES (?, ?, '1-1000 MHz', "
            "'100-200 MHz', -70.5, -71.0, -70.75, -60.25, -80.0, 'x', 'y', ?, ?, ?, ?, 'ISM')",
            -1, &signal, nullptr),
        db, "prepare signals");
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO signal_presence_events (node_id, freq_mhz, freq_bucket, band, subband, "
            "match_tag, event_type, power_db, avg_power_db, peak_power_db, hits, event_at, "
            "event_epoch, last_seen_at, last_seen_epoch, absent_sec) VALUES (?, ?, ?, "
            "'1-1000 MHz', '100-200 MHz', 'ISM', ?, -70.5, -70.75, -60.25, 3, 'x', ?, 'y', ?, ?)",
            -1, &event, nullptr),
        db, "prepare events");
  // The reset makes the statement ready for the next row. Bindings survive a reset, so callers
  // bind all parameters again before each step.
  auto step = [&](sqlite3_stmt* s, const char* what) {
    check(sqlite3_step(s), db, what);
    sqlite3_reset(s);
  };
  const int total = kNodes * kSignalsPerNode;
  for (int n = 0; n < kNodes; ++n) {
    const std::string id = fmt::format("node-{}", n + 1);
    sqlite3_bind_text(node, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(node, 2, now_epoch());
    step(node, "node");
    for (int i = 0; i < kSignalsPerNode; ++i) {
      const int k = n * kSignalsPerNode + i;
      const double freq = 100.0 + i * 0.0125 + n * 0.001;
      // The node number takes the last digit, so buckets stay distinct across nodes as long as
      // there are at most ten: i = 2 with n = 3 gives 8,000,023.
      const std::int64_t bucket = 8'000'000 + i * 10 + n;
      // Spreads the 40,000 signals over 86,390 s, one about every 2.16 s. Stopping 10 s short of
      // the full day leaves room for the later events of the last signal.
      const double first_event = kWindowStart + 86390.0 * k / total;
      for (int e = 0; e < kEventsPerSignal; ++e) {
        // e = 0, 2 and 4 are disappearances, 1 and 3 are returns, which gives three and two per
        // signal.
        const bool returned = e % 2 == 1;
        // The five events are 0.43 s apart and end 1.73 s after the first, before the next signal
        // begins. The last one of all falls about 86,389.6 s into the window, so none spills over
        // its end.
        const double at = first_event + e * (86390.0 / total / kEventsPerSignal);
        sqlite3_bind_text(event, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(event, 2, freq);
        sqlite3_bind_int64(event, 3, bucket);
        // Both texts are literals that live as long as the program, so SQLite may keep the
        // pointer; the node id is bound as SQLITE_TRANSIENT to have it copied.
        sqlite3_bind_text(event, 4, returned ? "RETURNED" : "DISAPPEARED", -1, SQLITE_STATIC);
        sqlite3_bind_double(event, 5, at);
        sqlite3_bind_double(event, 6, at - 300.0);
        sqlite3_bind_double(event, 7, returned ? 120.0 : 0.0);
        step(event, "event");
      }
      // Even signals are missing now (sweep 90 of 100), odd ones were heard in the latest sweep.
      sqlite3_bind_double(signal, 1, freq);
      sqlite3_bind_int64(signal, 2, bucket);
      sqlite3_bind_double(signal, 3, first_event - 3600.0);
      sqlite3_bind_double(signal, 4, first_event + 5.0);
      sqlite3_bind_text(signal, 5, id.c_str(), -1, SQLITE_TRANSIENT);
      // The node row holds last_sweep_id 100, so half of the signals, 20,000 of 40,000, match it
      // and the other half lag by ten sweeps.
      sqlite3_bind_int64(signal, 6, i % 2 == 0 ? 90 : 100);
      step(signal, "signal");
    }
  }
  for (int k = 0; k < kEventsBefore; ++k) {
    // Events are 1.73 s apart, and the last lies about 11.7 s before the window starts, so none of
    // them counts as inside it.
    const double at = kWindowStart - 86400.0 + 86390.0 * k / kEventsBefore;
    sqlite3_bind_text(event, 1, "node-1", -1, SQLITE_STATIC);
    sqlite3_bind_double(event, 2, 900.0 + k * 0.001);
    // Far above the window's buckets, which end at 8,099,993, so these events belong to none of
    // the signals inserted above.
    sqlite3_bind_int64(event, 3, 90'000'000 + k);
    sqlite3_bind_text(event, 4, "DISAPPEARED", -1, SQLITE_STATIC);
    sqlite3_bind_double(event, 5, at);
    sqlite3_bind_double(event, 6, at - 300.0);
    sqlite3_bind_double(event, 7, 0.0);
    step(event, "earlier event");
  }
  // All three statements have to be finalized before the close below, or sqlite3_close would
  // refuse and leave the connection open.
  sqlite3_finalize(node);
  sqlite3_finalize(signal);
  sqlite3_finalize(event);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// Runs `sqlite3 <db> <sql>` with its output to `out_path`; returns the wall time.
double run_sqlite3(const std::string& db, const std::string& sql, const std::string& out_path) {
  return time_sqlite3({db, sql}, out_path);
}

std::string slurp(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error, so a lost plan leaves a
  // blank in the report and the run goes on.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[4096];
  // Appends exactly the bytes read, so a short last block adds no leftovers: 10,000 bytes arrive
  // as 4,096, 4,096 and 1,808, and the next read of 0 ends the loop.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Works on a copy, which leaves the caller's run order intact. The input must hold at least one
// value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The inner braces take the precision from decimals, which therefore follows each number in the
// argument list. Values 1.4, 1.5 and 1.7 with unit " s" and 2 decimals give "1.50 s median
// (1.40-1.70)".
std::string spread(const std::vector<double>& v, const char* unit, int decimals) {
  return fmt::format("{:.{}f}{} median ({:.{}f}-{:.{}f})", median(v), decimals, unit,
                     *std::min_element(v.begin(), v.end()), decimals,
                     *std::max_element(v.begin(), v.end()), decimals);
}

}  // namespace

int main() {
  try {
    nodesim::init_http();
    TempDir dir;
    const std::string db_path = dir.path() + "/quellor_server.db";
    fill(db_path);
    const std::string reports = dir.path() + "/reports";
    ServerProcess server(dir.path(), {"--reports-dir", reports, "--node-timeout-sec", "0"});
    nodesim::HttpClient client(server.base_url(), 900.0);
    const std::string body = fmt::format(R"({{"window_date": "{}"}})", kWindowDate);

    std::vector<double> server_sec, sqlite_sec, ratios, growth_mib;
    // Overwritten in each run, so the summary describes the last save only.
    Json last;
    for (int run = 0; run < kRuns; ++run) {
      const std::int64_t anon_before = read_status_kb(server.pid(), "RssAnon");
      StatusSampler anon(server.pid(), "RssAnon");
      nodesim::HttpResponse r = client.post("/api/reports/gone_24h/save", body, {});
      const std::int64_t peak = anon.stop_and_peak_kb();
      if (r.status != 200) throw std::runtime_error("save failed: " + r.body + r.error);
      last = Json::parse(r.body);
      server_sec.push_back(r.seconds);
      // Growth is kept per run, in MiB, because the report prints its median and spread; 20,480 kB
      // becomes 20.0.
      growth_mib.push_back(static_cast<double>(peak - anon_before) / 1024.0);
      sqlite_sec.push_back(run_sqlite3(db_path, kMainQuery, "/dev/null"));
      ratios.push_back(server_sec.back() / sqlite_sec.back());
    }
    // Runs after the timed reads, so asking for the plan cannot disturb them.
    const std::string plan_file = dir.file("plan.txt");
    run_sqlite3(db_path, "EXPLAIN QUERY PLAN " + kMainQuery, plan_file);
    std::string plan = slurp(plan_file);
    // Puts the plan's lines on one line of the report.
    std::replace(plan.begin(), plan.end(), '\n', ' ');

    // The error_code overload does not throw, so a file whose size cannot be read is reported as 0
    // and the summary still prints.
    const auto file_size = [](const std::string& p) {
      std::error_code ec;
      auto n = std::filesystem::file_size(p, ec);
      return ec ? std::int64_t{0} : static_cast<std::int64_t>(n);
    };
    std::cout << fmt::format(
        "Saved 24-hour report (report mode): POST /api/reports/gone_24h/save over {} presence "
        "events of one window ({} signals of {} nodes, {} more events the day before), "
        "SQLite;\nbaseline: `sqlite3 <db> \"{}\"` to /dev/null (the view's main window read).\n"
        "plan of that read: {}\n\n",
        grouped(kNodes * kSignalsPerNode * kEventsPerSignal), grouped(kNodes * kSignalsPerNode),
        kNodes, grouped(kEventsBefore), kMainQuery, plan);
    for (int run = 0; run < kRuns; ++run) {
      const auto i = static_cast<std::size_t>(run);
      std::cout << fmt::format(
          "  run {}: server {:.2f} s, sqlite3 {:.2f} s, ratio {:.2f}, RssAnon peak growth "
          "+{:.1f} MiB\n",
          run + 1, server_sec[i], sqlite_sec[i], ratios[i], growth_mib[i]);
    }
    std::cout << fmt::format("  server save          {}\n", spread(server_sec, " s", 2));
    std::cout << fmt::format("  sqlite3 main read    {}\n", spread(sqlite_sec, " s", 2));
    std::cout << fmt::format("  ratio                {}   (server / sqlite3)\n",
                             spread(ratios, "x", 2));
    std::cout << fmt::format("  server RssAnon       peak growth {}   target < 100 MiB\n",
                             spread(growth_mib, " MiB", 1));
    // The fill gives figures to compare with: 40,000 signals with 3 disappearances and 2 returns
    // each put 120,000 and 80,000 events into the window.
    std::cout << fmt::format(
        "  report               {} events ({} disappeared, {} returned), {} signals, {} still "
        "gone; files {} CSV, {} JSON\n\n",
        grouped(static_cast<double>(last.value("disappear_events", 0) +
                                    last.value("return_events", 0))),
        grouped(last.value("disappear_events", 0)), grouped(last.value("return_events", 0)),
        grouped(last.value("unique_signals", 0)), grouped(last.value("still_gone_count", 0)),
        mib(file_size(last.value("file_csv_path", ""))),
        mib(file_size(last.value("file_json_path", ""))));
    return 0;
  } catch (const std::exception& e) {
    std::cout << "Saved 24-hour report benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
