/*
 * Runs the server executable as a child process and controls its life from start to exit. The
 * constructor picks a port, spawns the child and polls it over HTTP until it answers, and it tries
 * again on a new port if that fails. pid_ is the shared state: it is positive while there is a
 * child to signal and reap, and -1 otherwise. Memory figures come from the child's /proc status,
 * and start errors quote the end of its log.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "nodesim/http_client.hpp"

extern char** environ;

namespace quellor::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(20);
constexpr int kSpawnAttempts = 3;  // a free port can be taken between probing and binding

// A port that was free on 127.0.0.1 a moment ago.
int probe_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it took.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("cannot find a free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

// The environment without QUELLOR_* variables, so the server runs with its own defaults.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // rfind with position 0 tests only the start of the entry, so it works as a prefix check.
    if (std::string_view(*e).rfind("QUELLOR_", 0) != 0) env.emplace_back(*e);
  }
  return env;
}

// The pointers refer to the strings in `v`, so `v` must stay alive and unchanged while they are
// used. The closing null marks the end of the list, as posix_spawn expects for argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::int64_t status_kib(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) throw std::runtime_error(key + " missing in /proc status");
  // The offset skips the newline, the key and the colon: for "\nVmRSS:\t 1234 kB" with a match at
  // 0 it is 7. strtoll then passes over the blanks and stops before "kB".
  return std::strtoll(status.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

ProcMemory read_proc_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/status");
  std::stringstream ss;
  // The leading newline lets status_kib find a key on the first line as well, since it searches
  // for a newline before the key.
  ss << "\n" << in.rdbuf();
  return ProcMemory{status_kib(ss.str(), "VmRSS") * 1024, status_kib(ss.str(), "VmHWM") * 1024};
}

std::string server_binary() {
  const char* env = std::getenv("QUELLOR_SERVER_BIN");
  // An empty variable counts as unset.
  return env && *env ? env : QUELLOR_SERVER_BIN;
}

ServerProcess::ServerProcess(std::string dir, std::vector<std::string> extra_args)
    : dir_(std::move(dir)), extra_args_(std::move(extra_args)) {
  for (int attempt = 1; attempt <= kSpawnAttempts; ++attempt) {
    if (spawn(probe_free_port()) && wait_ready()) return;
    // Ends a child that runs but never answered, before the next attempt uses the same database
    // and log. If the child has already exited, pid_ is -1 and this returns at once.
    stop();
  }
  throw std::runtime_error("the server did not start; its log ends with:\n" + log_tail());
}

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool ServerProcess::spawn(int port) {
  port_ = port;
  std::vector<std::string> args = {server_binary(),      "--host", "127.0.0.1", "--port",
                                   std::to_string(port), "--db",   db_path(),   "--quiet"};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<std::string> env = child_environment();
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir_ + "/server.log";
  // Appending keeps the output of earlier attempts. The actions run in the order they were added,
  // so a relative log path is resolved before the change of directory.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  return true;
}

bool ServerProcess::wait_ready() {
  nodesim::init_http();
  nodesim::HttpClient client(base_url(), 2.0);
  const auto until = Clock::now() + kStartTimeout;
  while (Clock::now() < until) {
    int status = 0;
    // Checking for an exit before each request ends the wait early when the child dies. The call
    // also reaps it, so pid_ must be cleared: the system may give that number to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // exited (a taken port, for example)
      return false;
    }
    // An empty object is a valid ingest that writes nothing.
    if (client.post("/api/ingest", "{}", {}).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto until = Clock::now() + kStopTimeout;
  int status = 0;
  while (Clock::now() < until) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so a blocking wait is acceptable here; it also reaps the
  // child.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::log_tail(std::size_t max_bytes) const {
  std::ifstream in(dir_ + "/server.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  // The cut is made by bytes, so the first line returned may be incomplete.
  return all.size() > max_bytes ? all.substr(all.size() - max_bytes) : all;
}

}  // namespace quellor::bench
