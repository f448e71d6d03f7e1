// quellor-nodesim: simulated receiver nodes pushing sweeps of detections to a server.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <iostream>

#include "nodesim/options.hpp"
#include "nodesim/simulation.hpp"

namespace {

// Shared between the signal handler, which sets it, and run_simulation(), which gets it as the
// request to stop early.
std::atomic<bool> g_stop{false};
// A handler may interrupt a thread at any point. If the atomic used a lock and that thread held
// it, the handler would wait for ever.
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) { g_stop = true; }

std::string clock_prefix() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own buffer, while localtime would share one static buffer
  // between threads.
  localtime_r(&t, &local);
  return fmt::format("[{:02}:{:02}:{:02}]", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quellor::nodesim;
  ParsedCommandLine cl;
  try {
    cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), process_environment());
  } catch (const UsageError& e) {
    std::cerr << "quellor-nodesim: " << e.what() << "\nTry 'quellor-nodesim --help'." << std::endl;
    return 2;
  }
  if (cl.help) {
    std::cout << usage_text();
    return 0;
  }
  const SimOptions& o = cl.options;

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a connection the server has closed would otherwise kill the process. With the
  // signal ignored the write fails with EPIPE, an ordinary error.
  signal(SIGPIPE, SIG_IGN);

  const std::string pacing =
      o.fast ? "as fast as possible" : fmt::format("one sweep per {} s", o.sweep_period_sec);
  const std::string limit = o.sweeps > 0 ? fmt::format(", {} sweeps per node", o.sweeps) : "";
  std::cout << fmt::format(
                   "{} {} node(s) x {} signals, {} flushes per sweep, {} -> "
                   "{}/api/ingest{}{}, at most {} s",
                   clock_prefix(), o.nodes, o.signals_per_node(), o.flushes, pacing, o.url,
                   o.gzip ? ", gzip" : "", limit, o.duration_sec)
            << std::endl;
  try {
    const Summary s = run_simulation(o, g_stop, [](const std::string& line) {
      std::cout << clock_prefix() << ' ' << line << std::endl;
    });
    std::cout << format_summary(s) << std::flush;
    // HTTP errors give the same status 1 as an exception from the run; 2 is kept for a bad command
    // line.
    return s.http_errors > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << "quellor-nodesim: " << e.what() << std::endl;
    return 1;
  }
}
