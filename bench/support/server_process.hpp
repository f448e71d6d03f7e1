// The built server as a child process: SQLite in a given directory, 127.0.0.1 on a free port,
// default settings with --quiet, console output into a log file next to the database.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quellor::bench {

// Resident set figures of a process, in bytes.
struct ProcMemory {
  std::int64_t rss = 0;  // VmRSS: now
  std::int64_t hwm = 0;  // VmHWM: the peak so far
};

// Reads VmRSS and VmHWM from /proc/<pid>/status. Throws std::runtime_error when unreadable.
ProcMemory read_proc_memory(pid_t pid);

// The server executable: $QUELLOR_SERVER_BIN when set, else the one built beside the benches.
std::string server_binary();

class ServerProcess {
 public:
  // Starts the server with --host 127.0.0.1 --port <free port> --db <dir>/quellor_server.db
  // --quiet plus `extra_args`, in `dir` as working directory, with no QUELLOR_* variables in
  // its environment, and waits (at most 30 s) until POST /api/ingest answers. Throws
  // std::runtime_error, with the end of the server's log, when it does not come up.
  explicit ServerProcess(std::string dir, std::vector<std::string> extra_args = {});
  // Stops the server (see stop()).
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string base_url() const;
  std::string db_path() const { return dir_ + "/quellor_server.db"; }
  ProcMemory memory() const { return read_proc_memory(pid_); }

  // SIGTERM, then SIGKILL when it has not exited within 20 s. Idempotent.
  void stop();

  // The last `max_bytes` of the server's console output.
  std::string log_tail(std::size_t max_bytes = 2000) const;

 private:
  bool spawn(int port);
  bool wait_ready();

  std::string dir_;
  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quellor::bench
