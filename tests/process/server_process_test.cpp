// The server executable as operators run it: exit statuses, console output, signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "http_client.hpp"

namespace quellor::testing {
namespace {

namespace fs = std::filesystem;

// Keeps the two output streams apart, since the tests check which of them a message appears on.
struct ProcessResult {
  int exit_status = -1;  // exit code, or -signal when killed
  std::string out;
  std::string err;
};

// Runs the server binary in `cwd` with `args` and exactly the environment `env` (plus PATH).
// When `stop_signal` is set, waits until standard output contains `ready_text`, then sends it.
ProcessResult run_server(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const fs::path& cwd,
                         int stop_signal = 0, const std::string& ready_text = "Database: ") {
  // Each stream has its own pipe, and the loop below drains both while the server runs; a pipe
  // that filled up would block the server.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Starts from a fixed list instead of the inherited environment, so settings in the shell that
    // runs the tests can't change a result.
    std::vector<std::string> envs = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv = {const_cast<char*>(QUELLOR_SERVER_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers refer into `envs`, so they are taken after the last push_back, which could have
    // moved the strings. Both arrays end with a null pointer, as execve requires.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(QUELLOR_SERVER_BIN, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult r;
  // With no signal to send this starts out true, and the server is expected to end by itself.
  bool signalled = stop_signal == 0;
  // One limit for the whole run, from start-up to exit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool out_open = true, err_open = true;
  // Goes on until both streams reach their end, which normally means that the process has exited.
  while (out_open || err_open) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      // The process was just killed, so the waitpid below returns, and the result shows -9 beside
      // this failure.
      ADD_FAILURE() << "server did not finish in time; stdout so far:\n" << r.out;
      break;
    }
    // poll ignores negative descriptors, so a stream that has ended drops out while the other is
    // still read.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, 100);
    char buf[4096];
    // The end of a pipe can be reported as POLLHUP without POLLIN; the read then returns 0 and
    // marks the stream as ended.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0)
        out_open = false;
      else
        r.out.append(buf, static_cast<size_t>(n));
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
      if (n <= 0)
        err_open = false;
      else
        r.err.append(buf, static_cast<size_t>(n));
    }
    // Searches all output so far, so a ready text split over two reads is found. The flag makes
    // sure that the signal is sent once.
    if (!signalled && r.out.find(ready_text) != std::string::npos) {
      ::kill(pid, stop_signal);
      signalled = true;
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 1 gives 1, while death by SIGTERM gives -15, so a handled and an unhandled signal
  // can be told apart.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return r;
}

// Gives each test an empty directory, named after the process and the test so that parallel runs
// don't collide. Servers start inside it, so files they create at default paths land there. The
// runs within one test share it, which some tests rely on.
class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("quellor-proc-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A past run with the same process id may have left files that would change the outcome.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Both options print and exit by themselves, so run_server() gets no signal to send.
TEST_F(ServerProcess, HelpAndCheckDepsExitZeroWithoutOpeningTheDatabase) {
  auto help = run_server({"--help"}, {}, dir);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(contains(help.out, "Quellor-Server V2.8"));
  // The last entry is a piece of help text with its default value, not an option name.
  for (const char* opt : {"--host", "--db-url", "--allow-public-ingest", "--gone-min-sec",
                          "--quiet", "--ssl-regen-cert", "Bind host (default: 0.0.0.0)"}) {
    EXPECT_TRUE(contains(help.out, opt)) << opt;
  }
  auto deps = run_server({"--check-deps"}, {}, dir);
  EXPECT_EQ(deps.exit_status, 0);
  const std::string rule(76, '=');
  // rfind with position 0 matches only at the very start, so the title block must be the first
  // output.
  EXPECT_EQ(deps.out.rfind(rule + "\nQuellor-Server V2.8\n" + rule + "\n", 0), 0u) << deps.out;
  EXPECT_TRUE(contains(deps.out, "  [OK     ] (REQ) SQLite                   | "));
  EXPECT_TRUE(contains(deps.out, "| Default embedded SQLite WAL backend\n"));
  // This is the default database name in the working directory; its absence shows that neither run
  // created the file.
  EXPECT_FALSE(fs::exists(dir / "quellor_server.db"));
}

TEST_F(ServerProcess, CommandLineAndEnvironmentFaults) {
  // Faults on the command line exit with 2 and print the usage, while bad values in the
  // environment exit with 1. A bad variable is refused even when an option sets the same value:
  // `--max-ram-gb 2` doesn't hide PELLMAR_MAX_RAM_GB=x. The sweep count takes whole numbers, so
  // 2.5 fails.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    const char* err_text;
  } cases[] = {
      {{"--no-such-option"}, {}, 2, "unrecognized arguments: --no-such-option"},
      {{"--port"}, {}, 2, "expected one argument"},
      {{"--port", "80x"}, {}, 2, "invalid int value"},
      {{"--max-ram-gb=lots"}, {}, 2, "invalid float value"},
      {{"--port", "x"}, {{"QUELLOR_PROG", "myserver"}}, 2, "myserver: error:"},
      {{}, {{"QUELLOR_MAX_RAM_GB", "abc"}}, 1, "QUELLOR_MAX_RAM_GB"},
      {{"--max-ram-gb", "2"}, {{"PELLMAR_MAX_RAM_GB", "x"}}, 1, "PELLMAR_MAX_RAM_GB"},
      {{}, {{"QUELLOR_GONE_AFTER_SWEEPS", "2.5"}}, 1, "QUELLOR_GONE_AFTER_SWEEPS"},
  };
  for (const auto& c : cases) {
    // No stop signal is given: a server that started in spite of the fault would run into the 20 s
    // limit and fail the test.
    auto r = run_server(c.args, c.env, dir);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.err_text)) << r.err;
    // Environment faults aren't about how the command is written, so the usage text is asked for
    // with status 2 alone.
    if (c.status == 2) {
      EXPECT_TRUE(contains(r.err, "usage: ")) << r.err;
    }
    EXPECT_FALSE(contains(r.out, "running on")) << r.out;
  }
}

// Settings that cannot be served stop start-up with status 1 and the reason on the error stream,
// before the database is created; nothing announces a protection that is not given.
TEST_F(ServerProcess, UnservableSettingsStopStartUp) {
  // Password length is counted after trimming: four spaces count as 0 and " ab " as 2, both below
  // 4. Port 65536 is the first one out of range. Cut to 16 bits it would become 0, and 70000 would
  // become 4464, so the range must be checked on the full number.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* err_text;
  } cases[] = {
      {{"--clean-password", "abc"}, {}, "DB clean password must be at least 4 characters long."},
      {{},
       {{"QUELLOR_CLEAN_PASSWORD", "    "}},
       "DB clean password must be at least 4 characters long."},
      {{"--login-password", " ab "},
       {},
       "Website login password must be at least 4 characters long."},
      {{"--port", "70000"}, {}, "Listen port out of range: --port 70000 (must be 0-65535)."},
      {{"--port", "65536"}, {}, "Listen port out of range: --port 65536 (must be 0-65535)."},
      {{"--http-ingest-port", "70000"},
       {},
       "HTTP ingest port out of range: --http-ingest-port 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err_text);
    // Starts with a usable host and port and adds the case's own arguments after them, so a second
    // `--port` has to win over the first.
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(free_port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Should it start after all, it is stopped once it says so, and the checks below fail.
    auto r = run_server(args, c.env, dir, SIGTERM);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.err_text)) << r.err;
    // None of the usual announcements may appear: not the address, not password protection and not
    // an HTTPS URL.
    EXPECT_FALSE(contains(r.out, "running on")) << r.out;
    EXPECT_FALSE(contains(r.out, "PASSWORD PROTECTED")) << r.out;
    EXPECT_FALSE(contains(r.out, "https://")) << r.out;
    // Holds for each case in turn, since the directory is shared and a file created by an earlier
    // one would still be there.
    EXPECT_FALSE(fs::exists(dir / "quellor_server.db"));
  }
}

// Until the stop handler is in place, SIGTERM and SIGINT end the process at once, also while
// start-up waits for a database that another process holds locked.
TEST_F(ServerProcess, StopSignalDuringStartUpEndsTheProcessAtOnce) {
  // The test process itself holds the lock, through its own connection to the file the server will
  // open by default.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "quellor_server.db").c_str(), &holder), SQLITE_OK);
  // The transaction is deliberately left without a COMMIT, so the exclusive lock lasts through
  // both server runs below.
  ASSERT_EQ(
      sqlite3_exec(holder, "CREATE TABLE held(x); BEGIN EXCLUSIVE; INSERT INTO held VALUES(1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The component table's last row is printed right before the database is opened.
    auto r = run_server({"--host", "127.0.0.1", "--port", std::to_string(free_port())}, {}, dir,
                        sig, "CLI self-signed TLS certificate generation");
    // A negative status means that the signal itself ended the process; a handler that shut down
    // in order would give 0.
    EXPECT_EQ(r.exit_status, -sig) << r.err;
    EXPECT_FALSE(contains(r.err, "Start-up failed")) << r.err;
    EXPECT_FALSE(contains(r.out, "running on")) << r.out;
  }
  // Closing the connection rolls the open transaction back and frees the lock.
  sqlite3_close(holder);
}

// --https alone makes a self-signed pair at the default paths in the working directory and
// serves HTTPS with it; the next start reuses the pair, --ssl-regen-cert remakes it.
TEST_F(ServerProcess, HttpsMakesReusesAndRemakesItsPairInTheWorkingDirectory) {
  // Runs one full start and stop and returns the bytes of the certificate file, so that runs can
  // be compared. The runs share the directory, which is how a later one finds the pair of an
  // earlier one.
  auto start = [&](std::vector<std::string> extra) {
    std::string port = std::to_string(free_port());
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", port, "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_server(args, {}, dir, SIGTERM);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "running on https://127.0.0.1:" + port + "\n")) << r.out;
    std::ifstream in(dir / "quellor_cert.pem", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string first = start({"--https"});
  // Must hold before the comparisons: if no certificate were written, each run would return an
  // empty string and the two would count as equal.
  ASSERT_EQ(first.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // The private key may be read and written by its owner and by no one else (mode 0600).
  EXPECT_EQ(fs::status(dir / "quellor_key.pem").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // Equal bytes prove reuse, because a newly made certificate would differ, as the next line
  // checks.
  EXPECT_EQ(start({"--https"}), first);
  EXPECT_NE(start({"--https", "--ssl-regen-cert"}), first);
}

TEST_F(ServerProcess, HttpsWithoutItsFilesStopsStartUp) {
  // Naming both files is enough to turn HTTPS on, without `--https`. The names are relative and
  // are looked up in the working directory.
  auto r = run_server({"--host", "127.0.0.1", "--port", std::to_string(free_port()), "--ssl-cert",
                       "missing.pem", "--ssl-key", "missing.key"},
                      {}, dir, SIGTERM);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(contains(
      r.err, "HTTPS enabled but certificate or key not found: cert=missing.pem, key=missing.key"))
      << r.err;
  EXPECT_FALSE(contains(r.out, "running on")) << r.out;
  // Files named by the user are not generated, unlike the default pair that `--https` makes.
  EXPECT_FALSE(fs::exists(dir / "missing.pem"));
}

TEST_F(ServerProcess, PortInUseStopsStartUp) {
  int port = free_port();
  // Hold the port with a first server, then start a second on it.
  std::string port_s = std::to_string(port);
  // The first server is started by hand because run_server() returns only after its process has
  // ended.
  pid_t holder = ::fork();
  if (holder == 0) {
    // Its output is discarded, so it can neither mix with the test's output nor fill a pipe that
    // no one reads.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(QUELLOR_SERVER_BIN, QUELLOR_SERVER_BIN, "--host", "127.0.0.1", "--port", port_s.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Any answer shows that the port is taken, so it doesn't matter whether the path exists; the
  // pauses add up to 5 s at most.
  for (int i = 0; i < 100 && http_request("GET", "http://127.0.0.1:" + port_s + "/x").status == 0;
       ++i) {
    ::usleep(50000);
  }
  // Sent no signal, the second server has to give up by itself.
  auto r = run_server({"--host", "127.0.0.1", "--port", port_s}, {}, dir);
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
  EXPECT_NE(r.exit_status, 0);
  // The message must name the port, so an operator can tell which one is taken.
  EXPECT_TRUE(contains(r.err, port_s)) << r.err;
  EXPECT_FALSE(contains(r.out, "running on"));
}

TEST_F(ServerProcess, BannerReflectsSettings) {
  // PORT and INGEST stand for ports that are picked per run and filled in below. The cases also
  // fix precedence: an option beats the environment (2.5 over 3), and an empty QUELLOR_MAX_RAM_GB
  // counts as unset, so PELLMAR_MAX_RAM_GB applies. A blank login password leaves the server open,
  // a clean password doesn't protect the site, and a certificate without a key stays on plain
  // HTTP.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  } cases[] = {
      {{},
       {},
       {"running on http://127.0.0.1:PORT\n",
        "Database: SQLITE -> " + (dir / "quellor_server.db").string() +
            " (Pool max=12 | RAM cap=5.0 GB | Auth=OPEN (use --login-password to enable))\n"}},
      {{"--ssl-cert", "a.pem"}, {}, {"running on http://127.0.0.1:PORT\n"}},
      {{"--max-ram-gb", "6"}, {}, {"RAM cap=6.0 GB"}},
      {{}, {{"QUELLOR_MAX_RAM_GB", ""}, {"PELLMAR_MAX_RAM_GB", "3"}}, {"RAM cap=3.0 GB"}},
      {{"--max-ram-gb", "2.5"}, {{"PELLMAR_MAX_RAM_GB", "3"}}, {"RAM cap=2.5 GB"}},
      {{"--login-password", "   "}, {}, {"Auth=OPEN (use --login-password to enable)"}},
      {{"--login-password", " hunter22 "}, {}, {"Auth=PASSWORD PROTECTED)\n"}},
      {{}, {{"QUELLOR_LOGIN_PASSWORD", "hunter22"}}, {"Auth=PASSWORD PROTECTED)\n"}},
      {{"--clean-password", " wipe "}, {}, {"Auth=OPEN (use --login-password to enable)"}},
      {{"--http-ingest-port", "INGEST"},
       {},
       {"Upstream HTTP Ingest Listener: http://127.0.0.1:INGEST/api/ingest\n"}},
  };
  for (const auto& c : cases) {
    std::string port = std::to_string(free_port());
    // Picked for each case, although it is passed on only where the arguments contain INGEST.
    std::string ingest = std::to_string(free_port());
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", port, "--quiet"};
    for (auto a : c.args) args.push_back(a == "INGEST" ? ingest : a);
    // The ingest case waits for the line it checks, so the stop signal isn't sent before that line
    // has arrived.
    auto r =
        run_server(args, c.env, dir, SIGTERM,
                   c.args.size() && c.args[0] == "--http-ingest-port" ? "Upstream" : "Database: ");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (auto e : c.expected) {
      auto at = e.find("PORT");
      if (at != std::string::npos) e.replace(at, 4, port);
      at = e.find("INGEST");
      if (at != std::string::npos) e.replace(at, 6, ingest);
      EXPECT_TRUE(contains(r.out, e)) << "expected: " << e << "\nstdout:\n" << r.out;
    }
  }
}

TEST_F(ServerProcess, SignalsStopTheServerInOrder) {
  // Each signal has its own message, and only the one for SIGTERM names the signal.
  struct Case {
    int sig;
    const char* message;
  } cases[] = {
      {SIGTERM, "\n\nReceived SIGTERM, shutting down Quellor-Server V2.8...\n"},
      {SIGINT, "\n\nShutting down Quellor-Server V2.8...\n"},
  };
  for (const auto& c : cases) {
    std::string port = std::to_string(free_port());
    // The signal goes out once the "Database: " line has appeared, when the stop handler is in
    // place; the same signals sent during start-up kill the process instead.
    auto r = run_server({"--host", "127.0.0.1", "--port", port}, {}, dir, c.sig);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
  }
}

// Runs without `--quiet`, so that the access log is written to standard output.
TEST_F(ServerProcess, ServesWhileRunningAndLogsAccess) {
  std::string port = std::to_string(free_port());
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Forks by hand because the test must send a request while the server runs, which run_server()
  // has no room for.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(QUELLOR_SERVER_BIN, QUELLOR_SERVER_BIN, "--host", "127.0.0.1", "--port", port.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  HttpResult res;
  for (int i = 0; i < 100; ++i) {
    // Carries a query string to show below that the log keeps it. Attempts made before the server
    // listens give status 0 and are repeated, with up to 5 s of pauses.
    res = http_request("GET", "http://127.0.0.1:" + port + "/api/debug/errors?x=1");
    if (res.status != 0) break;
    ::usleep(50000);
  }
  ::kill(pid, SIGTERM);
  // Collects the output after the signal and reads until the server's exit closes the pipe, so
  // nothing logged late is missed.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(res.status, 200);
  // A fresh server has recorded no errors, and the body is compact JSON without spaces.
  EXPECT_EQ(res.body, R"({"errors":[]})");
  // The text starts just before the client address, so whatever precedes it on the log line is
  // left unchecked.
  EXPECT_TRUE(contains(out, " 127.0.0.1 \"GET /api/debug/errors?x=1 HTTP/1.1\" 200 -\n")) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quellor::testing
