// `--seed`: the server seeds the demo through its task manager during start-up and then serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "http_client.hpp"
#include "nlohmann/json.hpp"

namespace quellor::testing {
namespace {

namespace fs = std::filesystem;

TEST(SeedStartup, SeedsThenServes) {
  const fs::path dir = fs::temp_directory_path() / ("quellor-seed-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string port = std::to_string(free_port());
  // Captures the server's standard output, whose order of lines is part of the test.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    // No database is named on the command line, so the default file is created in the working
    // directory, which must be the temporary one.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(QUELLOR_SERVER_BIN, QUELLOR_SERVER_BIN, "--host", "127.0.0.1", "--port", port.c_str(),
            "--seed", "--quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  const std::string base = "http://127.0.0.1:" + port;
  HttpResult tasks;
  // Status 0 means that no answer came yet; the first answer of any status ends the loop, which
  // pauses for up to 10 s in all.
  for (int i = 0; i < 200; ++i) {
    tasks = http_request("GET", base + "/api/tasks");
    if (tasks.status != 0) break;
    ::usleep(50000);
  }
  // Fetched while the server still runs. The checks on both replies wait until the process is
  // reaped and the directory removed, so a failed assertion leaves neither behind.
  const HttpResult snaps = http_request("GET", base + "/api/history/snapshots");
  ::kill(pid, SIGTERM);
  // Reading ends when the last write end of the pipe closes, that is when the server exits; the
  // parent closed its own copy after the fork for this reason.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);

  // SIGTERM has to lead to an orderly exit with status 0, not to death by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  ASSERT_EQ(tasks.status, 200) << out;
  bool seeded = false;
  const nlohmann::json listed = nlohmann::json::parse(tasks.body);
  // Looks through the whole list, so the test doesn't depend on where the seeding task stands or
  // on what else ran.
  for (const auto& t : listed["tasks"]) {
    if (t["task_type"] == "SEED_DEMO") {
      seeded = true;
      EXPECT_EQ(t["status"], "DONE");
      EXPECT_EQ(t["summary"], "Seeded 21 signals + 3 past snapshots");
    }
  }
  EXPECT_TRUE(seeded) << tasks.body;
  // These are the three past snapshots that the task's summary speaks of.
  EXPECT_EQ(nlohmann::json::parse(snaps.body)["snapshots"].size(), 3u);
  EXPECT_NE(out.find("Seeded demo signals & past snapshots: {"), std::string::npos) << out;
  // Positions in the output stand for time: the seeding is reported before the server announces
  // itself.
  EXPECT_LT(out.find("Seeded demo signals"), out.find("running on"));
}

}  // namespace
}  // namespace quellor::testing
