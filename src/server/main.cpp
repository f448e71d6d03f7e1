// Process entry point: options, component table, start-up, serving, orderly stop.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "server/app.hpp"
#include "server/config.hpp"
#include "server/constants.hpp"
#include "server/deps.hpp"

using namespace quellor;
using namespace quellor::server;

namespace {

// SIGINT and SIGTERM are taken by one dedicated thread with sigwait, so no work runs inside an
// asynchronous signal handler. Until arm() installs the stop handler (start-up: parsing, the
// database, seeding), a stop signal ends the process at once with the signal's default action;
// a slow start-up (a locked database) can always be cut short.
// Construct before any other thread starts: the blocked mask is inherited by every thread.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([this] { wait_loop(); }).detach();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on the first stop signal calls `on_stop(signal)` on the signal thread; later ones
  // stay pending. `on_stop` must stay callable until the process exits.
  void arm(std::function<void(int)> on_stop) {
    std::lock_guard lock(mutex_);
    on_stop_ = std::move(on_stop);
  }

 private:
  void wait_loop() {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
    std::function<void(int)> on_stop;
    {
      std::lock_guard lock(mutex_);
      on_stop = on_stop_;
    }
    if (!on_stop) end_by_default_action(sig);
    on_stop(sig);
  }

  // Delivers `sig` again to this thread with the default action, which ends the process.
  [[noreturn]] static void end_by_default_action(int sig) {
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action of both signals ends the process
  }

  sigset_t set_;
  std::mutex mutex_;
  std::function<void(int)> on_stop_;
};

}  // namespace

int main(int argc, char** argv) {
  // Never destroyed: its detached thread may wake up while the process exits.
  static StopSignals& stop_signals = *new StopSignals;
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine cl;
  try {
    cl = parse_command_line(args, process_environment());
  } catch (const EnvironmentError& e) {
    std::cerr << program_name(process_environment()) << ": " << e.what() << std::endl;
    return 1;
  } catch (const UsageError& e) {
    std::cerr << e.usage() << "\n" << e.what() << std::endl;
    return 2;
  }
  if (cl.help) {
    std::cout << cl.help_text << std::flush;
    return 0;
  }

  console_raw(format_dependency_table(check_and_list_dependencies()));
  if (cl.check_deps) return 0;

  std::unique_ptr<ServerApp> app;
  try {
    app = create_server(cl.config);
    app->task_mgr->start_scheduler();
    if (cl.seed) {
      auto [record, result] = app->task_mgr->run_task("SEED_DEMO");
      console_raw("Seeded demo signals & past snapshots: " + dump_json(result));
    }
  } catch (const std::exception& e) {
    if (app) app->shutdown_sequence();
    std::cerr << "Start-up failed: " << e.what() << std::endl;
    return 1;
  }

  // The stop handler is in place before the banner, so a server that says it is running always
  // stops in order.
  std::atomic<bool> interrupted{false};
  stop_signals.arm([&app, &interrupted](int sig) {
    if (sig == SIGTERM) {
      console_raw("");
      console_raw(fmt::format("Received SIGTERM, shutting down {}...", PRODUCT_TITLE));
      if (app->ingest_listener) {
        try {
          app->ingest_listener->shutdown();
        } catch (...) {
        }
      }
    } else {
      interrupted = true;
    }
    app->main_listener->shutdown();
  });

  console_raw(banner_running_line(cl.config));
  console_raw(banner_database_line(cl.config, *app->db));
  if (!cl.config.alert_webhooks.empty()) console_raw(banner_alerts_line(cl.config));

  std::thread ingest_thread;
  if (app->ingest_listener) {
    ingest_thread = std::thread([&app] { app->ingest_listener->serve_forever(); });
    console_raw(fmt::format("Upstream HTTP Ingest Listener: http://127.0.0.1:{}/api/ingest",
                            cl.config.http_ingest_port));
  }

  app->main_listener->serve_forever();
  if (interrupted) {
    console_raw("");
    console_raw(fmt::format("Shutting down {}...", PRODUCT_TITLE));
  }
  app->shutdown_sequence();
  if (ingest_thread.joinable()) ingest_thread.join();
  std::fflush(stdout);
  return 0;
}
