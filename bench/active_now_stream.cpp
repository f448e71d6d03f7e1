// Active-now stream: GET /api/signals/active over 200,000 rows in their node's latest sweep,
// against `sqlite3 -json` printing the same SELECT from the same file. Prints rows/s of both
// and the server's memory growth while it streams.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "nodesim/http_client.hpp"
#include "support/figures.hpp"
#include "support/http_get.hpp"
#include "support/server_process.hpp"
#include "support/sqlite3_cli.hpp"
#include "support/table_count.hpp"
#include "support/temp_dir.hpp"

// Measures one large streamed reply on a server of its own, then times the same rows through the
// sqlite3 command line. The rows go in over HTTP, so the server fills the database itself, and the
// command line reads that file only after the stream has ended. The memory figures depend on the
// order of steps: ingest, optimize, readings before, samplers, request. An exception on the way
// ends the run with a message and exit code 1.
extern char** environ;

namespace {

using namespace quellor;
using namespace quellor::bench;

constexpr int kRows = 200'000;
// kRows must be a multiple of this, because the ingest loop sends full bodies only: 200,000 rows
// go out as four bodies, while 210,000 would go out as five and insert 250,000.
constexpr int kPerBody = 50'000;

// The columns and source of the active-now rows (latest sweep of every node).
constexpr const char* kBaselineSql =
    "SELECT signals.id, signals.sort_order, signals.freq_mhz, signals.band, signals.subband, "
    "signals.power_db, signals.prev_power_db, signals.avg_power_db, signals.peak_power_db, "
    "signals.min_power_db, signals.snr_db, signals.bandwidth_khz, signals.hits, "
    "signals.match_tag, signals.signal_type, signals.match_ref, signals.match_sim, "
    "signals.rf_diag, signals.status, signals.node_id, signals.lat, signals.lon, signals.alt, "
    "signals.first_seen, signals.last_seen, signals.first_seen_epoch, signals.last_seen_epoch, "
    "signals.last_sweep_id FROM nodes INNER JOIN signals ON signals.node_id = nodes.node_id AND "
    "signals.last_sweep_id = nodes.last_sweep_id ORDER BY signals.last_seen_epoch DESC, "
    "signals.power_db DESC, signals.id ASC";

// Runs `sqlite3 -json <db> <sql>` with its output thrown away; returns the wall time.
double time_sqlite3_json(const std::string& db) {
  return time_sqlite3({"-json", db, kBaselineSql});
}

// No two rows share a frequency: 5 kHz steps, printed with three decimals, run from 50.000 to
// 1049.995 MHz. Power cycles from -60 to -89 and the tag through 97 values. Doubled braces are fmt
// escapes; the opening and closing pieces are not formatted, so theirs are single.
std::string body_of(int first, int count) {
  std::string body = R"({"node_id":"bench-node","signals":[)";
  for (int i = first; i < first + count; ++i) {
    if (i != first) body += ",";
    body += fmt::format(
        R"({{"freq_mhz":{:.3f},"power_db":{:.1f},"hits":3,"last_pass":1,"match_tag":"SIG-{}",)"
        R"("lat":48.1,"lon":11.5}})",
        50.0 + i * 0.005, -60.0 - (i % 30), i % 97);
  }
  return body + "]}";
}

}  // namespace

int main() {
  try {
    nodesim::init_http();
    TempDir dir;
    // Declared after dir and therefore destroyed before it, so the server object is gone before
    // the directory that holds its database.
    ServerProcess server(dir.path());
    {
      nodesim::HttpClient client(server.base_url(), 600.0);
      for (int first = 0; first < kRows; first += kPerBody) {
        auto r = client.post("/api/ingest", body_of(first, kPerBody),
                             {"Content-Type: application/json"});
        if (r.status != 200) throw std::runtime_error("ingest failed: " + r.body + r.error);
      }
    }
    // Let memory settle after the ingest, then stream.
    nodesim::HttpClient(server.base_url(), 60.0).post("/api/ram/optimize", "", {});
    // Read after the ingest and before the samplers start, so the growth printed at the end leaves
    // out what the ingest itself had taken.
    const std::int64_t rss_before = read_status_kb(server.pid(), "VmRSS");
    const std::int64_t anon_before = read_status_kb(server.pid(), "RssAnon");
    StatusSampler rss(server.pid(), "VmRSS"), anon(server.pid(), "RssAnon");
    GetResult g = http_get_count(server.base_url() + "/api/signals/active");
    const std::int64_t rss_peak = rss.stop_and_peak_kb();
    const std::int64_t anon_peak = anon.stop_and_peak_kb();
    if (g.status != 200) throw std::runtime_error("active-now failed: " + g.head);
    const double sqlite_sec = time_sqlite3_json(server.db_path());
    // Both rates share the numerator kRows, so their ratio is sqlite_sec / g.seconds: 2 s for
    // sqlite3 against 1 s for the server prints 2.00x, and a value above 1 means the server was
    // faster.
    const double server_rate = kRows / g.seconds;
    const double sqlite_rate = kRows / sqlite_sec;
    std::cout << fmt::format(
        "Active-now stream: GET /api/signals/active over {} rows in their node's latest sweep\n"
        "(SQLite, default settings); baseline: `sqlite3 -json` printing the same SELECT from the "
        "same file to /dev/null.\n\n",
        grouped(kRows));
    std::cout << fmt::format("  server stream        {:.2f} s, {} rows/s, {} of JSON\n", g.seconds,
                             grouped(server_rate), mib(g.bytes));
    std::cout << fmt::format("  sqlite3 -json        {:.2f} s, {} rows/s\n", sqlite_sec,
                             grouped(sqlite_rate));
    std::cout << fmt::format("  ratio                {:.2f}x (server rows/s / sqlite3 rows/s)\n",
                             server_rate / sqlite_rate);
    std::cout << fmt::format(
        "  server RSS           {} before, peak growth {} while streaming "
        "(anonymous memory: +{}; the rest is the database file mapped by SQLite)\n\n",
        mib(rss_before * 1024), mib((rss_peak - rss_before) * 1024),
        mib((anon_peak - anon_before) * 1024));
    return 0;
  } catch (const std::exception& e) {
    std::cout << "Active-now stream benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
