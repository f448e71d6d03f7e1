// Process entry point: options, component table, start-up, serving, orderly stop.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "server/app.hpp"
#include "server/config.hpp"
#include "server/constants.hpp"
#include "server/deps.hpp"

using namespace quellor;
using namespace quellor::server;

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by a dedicated thread with sigwait, so no work runs inside an
  // asynchronous signal handler. The mask is set before any thread starts and is inherited.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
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

  console_raw(banner_running_line(cl.config));
  console_raw(banner_database_line(cl.config, *app->db));

  std::thread ingest_thread;
  if (app->ingest_listener) {
    ingest_thread = std::thread([&app] { app->ingest_listener->serve_forever(); });
    console_raw(fmt::format("Upstream HTTP Ingest Listener: http://127.0.0.1:{}/api/ingest",
                            cl.config.http_ingest_port));
  }

  std::atomic<bool> interrupted{false};
  std::thread signal_thread([&] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0) return;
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
  signal_thread.detach();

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
