// The command-line way of making the self-signed pair: the openssl tool, run with a time limit.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/text.hpp"
#include "server/tls/cert_files.hpp"

extern char** environ;

namespace quellor::server::tls {

namespace {

// Outcome of one run; after a time-out `status` stays -1 as well.
struct RunResult {
  int status = -1;  // exit status; -1 when ended by a signal
  bool timed_out = false;
  std::string output;  // standard output and error together
};

// Runs `argv` (argv[0] a path) with its output captured, for at most `timeout_sec`, after which
// it is killed.
RunResult run_captured(const std::vector<std::string>& argv, double timeout_sec) {
  RunResult result;
  int pipe_fds[2];
  // O_CLOEXEC keeps the two pipe descriptors themselves out of the tool; the dup2 actions below
  // give it copies on 1 and 2 without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which must stay unchanged until posix_spawn
  // returns; the list itself has to end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent's write end is closed right after this: while it stayed open, read would not report
  // end of file even once the tool had exited.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns its error code instead of setting errno, hence strerror(rc) in the
  // message.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error(fmt::format("cannot run {}: {}", argv[0], std::strerror(rc)));
  }
  // One fixed deadline covers all the reads, so a tool that keeps printing cannot stretch its
  // time. The cast is needed because seconds held as a double do not convert to clock ticks
  // implicitly.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_sec));
  bool& timed_out = result.timed_out;
  char buf[4096];
  for (;;) {
    // Rounded up, so that a last fraction such as 0.4 ms becomes 1 and is still waited for instead
    // of counting as a time-out.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Zero from poll means that the time ran out; a negative value is an error of poll itself
      // and is not recorded as a time-out.
      timed_out = ready == 0;
      break;
    }
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool closed its output: it has ended or is about to
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // The kill must come before waitpid, which would otherwise wait for the tool to finish on its
  // own. waitpid is needed in either case, to collect the exit status and leave no zombie process.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// An empty file with `mode`, so the tool's output lands in a file that never had wider rights.
void create_private(const std::string& path, mode_t mode) {
  // O_EXCL refuses a file or symbolic link that is already at the path. The umask may clear bits
  // of `mode` at creation, so fchmod sets the mode again.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

void generate_self_signed_with_cli(const std::string& openssl_path, const std::string& cert_path,
                                   const std::string& key_path, int days, const SanNames& names) {
  if (openssl_path.empty()) throw std::runtime_error("the openssl tool is not on the PATH");
  // The temporary files sit beside their targets, so each rename stays within one directory and
  // replaces the old file in one step. The process id keeps two running servers from sharing a
  // name.
  const std::string suffix = fmt::format(".tmp-{}", ::getpid());
  const std::string key_tmp = key_path + suffix;
  const std::string cert_tmp = cert_path + suffix;
  auto cleanup = [&] {
    ::unlink(key_tmp.c_str());
    ::unlink(cert_tmp.c_str());
  };
  // Removes leftovers of an earlier process with the same id, on which O_EXCL would fail.
  cleanup();
  create_private(key_tmp, 0600);
  RunResult run;
  // The key file exists from here on, so an exception has to remove it before travelling further.
  try {
    create_private(cert_tmp, 0600);
    run = run_captured(
        {openssl_path, "req",
         "-x509",      "-newkey",
         "rsa:2048",   "-nodes",
         "-keyout",    key_tmp,
         "-out",       cert_tmp,
         "-days",      std::to_string(days),
         "-subj",      "/CN=" + names.common_name() + "/O=QuellorServer",
         "-addext",    "subjectAltName=" + names.subject_alt_name_text(),
         "-addext",    "basicConstraints=critical,CA:TRUE",
         "-addext",    "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign",
         "-addext",    "extendedKeyUsage=serverAuth"},
        kCliTimeoutSec);
  } catch (...) {
    cleanup();
    throw;
  }
  std::error_code ec;
  // On error file_size returns the largest possible value, which passes `> 0`, so `ec` has to be
  // tested too, and after each call, because the second one overwrites it.
  bool written = std::filesystem::file_size(key_tmp, ec) > 0 && !ec &&
                 std::filesystem::file_size(cert_tmp, ec) > 0 && !ec;
  if (run.status != 0 || !written) {
    cleanup();
    std::string why = run.timed_out     ? fmt::format("no result within {} s", kCliTimeoutSec)
                      : run.status == 0 ? std::string("a file is missing")
                                        : fmt::format("exit status {}", run.status);
    throw std::runtime_error(fmt::format("openssl req failed ({}): {}", why, trim(run.output)));
  }
  ::chmod(key_tmp.c_str(), 0600);
  ::chmod(cert_tmp.c_str(), 0644);
  if (::rename(key_tmp.c_str(), key_path.c_str()) != 0 ||
      ::rename(cert_tmp.c_str(), cert_path.c_str()) != 0) {
    // Saved before cleanup, whose unlink calls may change errno.
    int err = errno;
    cleanup();
    throw std::runtime_error(
        fmt::format("cannot move the new pair into place: {}", std::strerror(err)));
  }
}

}  // namespace quellor::server::tls
