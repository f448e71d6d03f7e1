// What header credentials cost: 4 simulated nodes post 2,000-record flushes as fast as the server
// answers, sending the login password as X-API-Key on every request, next to the same run against
// a server without login. The keyed run is measured twice: as shipped (a candidate that verified
// is remembered for 30 s, keyed by an HMAC) and with that memory off, so that every request pays
// the full PBKDF2 derivation. Three runs of each, alternating, each on a fresh server and
// database; the server runs in this process on 127.0.0.1.
//
// Usage: bench_header_credentials [--records N]   (about N records per run)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nodesim/simulation.hpp"
#include "server/app.hpp"
#include "server/auth/password_guard.hpp"
#include "server/auth/web_auth_manager.hpp"
#include "support/figures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quellor;
using namespace quellor::bench;

constexpr int kNodes = 4;
constexpr int kRecordsPerFlush = 2000;
constexpr int kFlushesPerSweep = 4;
constexpr int kRuns = 3;
constexpr std::int64_t kDefaultRecords = 128'000;
constexpr const char* kPassword = "bench-header-s3cret";

enum class Variant { kNoLogin, kKeyNoCache, kKey };

// One server on a free port of 127.0.0.1 with its database in `dir`, serving on a thread.
class InProcessServer {
 public:
  InProcessServer(const std::string& dir, Variant v) {
    auto cl = server::parse_command_line({}, [](const std::string&) { return std::nullopt; });
    server::ServerConfig cfg = cl.config;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.db_path = dir + "/quellor_server.db";
    cfg.reports_dir = dir + "/reports";
    cfg.quiet_logs = true;
    if (v != Variant::kNoLogin) cfg.login_password = kPassword;
    app_ = server::create_server(cfg);
    if (v == Variant::kKeyNoCache) {
      server::auth::WebAuthOptions o;
      o.login_password = kPassword;
      o.verified_ttl_sec = 0.0;
      app_->ctx->web_auth = std::make_shared<server::auth::WebAuthManager>(o);
    }
    thread_ = std::thread([this] { app_->main_listener->serve_forever(); });
  }
  ~InProcessServer() {
    app_->main_listener->shutdown();
    thread_.join();
    app_->shutdown_sequence();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(app_->main_listener->port());
  }

 private:
  std::unique_ptr<server::ServerApp> app_;
  std::thread thread_;
};

nodesim::Summary run_once(Variant v, std::int64_t sweeps) {
  TempDir dir;
  InProcessServer server(dir.path(), v);
  nodesim::SimOptions o;
  o.url = server.url();
  o.nodes = kNodes;
  o.records_per_flush = kRecordsPerFlush;
  o.flushes = kFlushesPerSweep;
  o.fast = true;
  o.sweeps = sweeps;
  o.duration_sec = 600.0;
  o.progress_sec = 0.0;
  o.first_pass = 1;
  o.seed = 1;
  if (v != Variant::kNoLogin) o.api_key = kPassword;
  nodesim::validate(o);
  std::atomic<bool> stop{false};
  return nodesim::run_simulation(o, stop);
}

// Median of one key derivation of the login password's guard, in milliseconds.
double derivation_ms() {
  const server::auth::PasswordGuard guard(kPassword, "Website login password");
  std::vector<double> ms;
  for (int i = 0; i < 9; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = guard.verify(std::string_view(kPassword));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (!ok) std::exit(1);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::int64_t parse_records(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--records") {
    const long long n = std::atoll(argv[2]);
    if (n > 0 && n <= 100'000'000) return n;
  }
  if (argc != 1) {
    std::cerr << "usage: bench_header_credentials [--records N]" << std::endl;
    std::exit(2);
  }
  return kDefaultRecords;
}

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("{:.2f}x (runs {:.2f}-{:.2f})", v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t target = parse_records(argc, argv);
  const std::int64_t per_sweep = static_cast<std::int64_t>(kNodes) * kRecordsPerFlush *
                                 kFlushesPerSweep;
  const std::int64_t sweeps = std::max<std::int64_t>(2, target / per_sweep);
  std::cout << fmt::format(
      "Header credentials: {} nodes (quellor-nodesim --fast), {}-record flushes, {} sweeps = {} "
      "records per run,\nSQLite, fresh in-process server per run; baseline: the same run without "
      "login.\n\n",
      kNodes, grouped(kRecordsPerFlush), sweeps, grouped(static_cast<double>(sweeps * per_sweep)));
  std::cout << fmt::format("{:>3} | {:>12} | {:>12} {:>7} | {:>12} {:>7} | {:>7} {:>7}\n", "run",
                           "no login r/s", "key r/s", "p50 ms", "no-cache r/s", "p50 ms",
                           "key", "no-cache");
  std::cout << std::flush;
  std::vector<double> keyed_ratio, nocache_ratio;
  int status = 0;
  for (int run = 1; run <= kRuns; ++run) {
    try {
      const nodesim::Summary open = run_once(Variant::kNoLogin, sweeps);
      const nodesim::Summary key = run_once(Variant::kKey, sweeps);
      const nodesim::Summary raw = run_once(Variant::kKeyNoCache, sweeps);
      for (const auto* s : {&open, &key, &raw}) {
        if (s->http_errors > 0) {
          std::cout << fmt::format("    note: {} HTTP errors; last: {}\n", s->http_errors,
                                   s->last_error);
          status = 1;
        }
      }
      keyed_ratio.push_back(key.records_per_sec / open.records_per_sec);
      nocache_ratio.push_back(raw.records_per_sec / open.records_per_sec);
      std::cout << fmt::format(
          "{:>3} | {:>12} | {:>12} {:>7.1f} | {:>12} {:>7.1f} | {:>6.2f}x {:>7.2f}x\n", run,
          grouped(open.records_per_sec), grouped(key.records_per_sec), key.latency_p50_ms,
          grouped(raw.records_per_sec), raw.latency_p50_ms, keyed_ratio.back(),
          nocache_ratio.back())
                << std::flush;
    } catch (const std::exception& e) {
      std::cout << fmt::format("{:>3} failed: {}\n", run, e.what()) << std::flush;
      status = 1;
    }
  }
  if (!keyed_ratio.empty()) {
    std::cout << fmt::format(
        "\nheader-credential ratio (X-API-Key r/s / no-login r/s), median of {}:\n"
        "  as shipped (verified candidates remembered 30 s): {}\n"
        "  every request derives (memory off):              {}\n",
        keyed_ratio.size(), spread(keyed_ratio), spread(nocache_ratio));
  }
  std::cout << fmt::format(
                   "\none PBKDF2-HMAC-SHA256 derivation (120,000 iterations), median of 9: {:.1f} "
                   "ms\n\n",
                   derivation_ms())
            << std::flush;
  return status;
}
