// The `sqlite3` shell, timed.
#include "support/sqlite3_cli.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace quellor::bench {

double time_sqlite3(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 1 is redirected; the shell's error messages still go to the benchmark's own
  // standard error.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_text = {"sqlite3"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, because a growing vector could move its
  // strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The measured time includes starting the process and waiting for its exit, not just the query.
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    throw std::runtime_error("cannot start sqlite3 (scripts/install-deps.sh bench installs it)");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A shell killed by a signal has no exit code and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace quellor::bench
