// A power cut in the middle of ingest: the server process is killed with SIGKILL while 4 nodes
// send batches. After a restart the SQLite file passes its integrity check, every batch the
// server answered 200 is there whole, and no batch is there in part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"

namespace quellor::testing {
namespace {

namespace fs = std::filesystem;

// Each client thread acts as a node of its own, named crash-0 to crash-3.
constexpr int kClients = 4;
constexpr int kRecordsPerBatch = 200;
constexpr double kStepMhz = 0.01;  // two 5 kHz buckets apart: every record is its own signal

pid_t start_server(const fs::path& dir, const std::string& port) {
  const std::string db_url = "sqlite:///" + (dir / "crash.db").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, so the copied test program doesn't run its exit handlers a
    // second time.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execl(QUELLOR_SERVER_BIN, QUELLOR_SERVER_BIN, "--host", "127.0.0.1", "--port", port.c_str(),
            "--db-url", db_url.c_str(), "--quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Makes up to 200 attempts with 50 ms between them, so at least 10 s pass before it gives up, and
// more if requests run into their own 2 s limit.
bool wait_ready(const std::string& base) {
  for (int i = 0; i < 200; ++i) {
    if (http_request("GET", base + "/api/health", "", {.timeout_sec = 2}).status == 200) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Encodes batch and record in the frequency so that stored_batches() can recover them: batch 3,
// record 7 is number 607 and gives 106.07 MHz. Clients share the same frequencies and differ by
// node id.
double record_freq(int batch, int record) {
  return 100.0 + (batch * kRecordsPerBatch + record) * kStepMhz;
}

std::string batch_body(int client, int batch) {
  std::string body = R"({"node_id":"crash-)" + std::to_string(client) + R"(","signals":[)";
  for (int i = 0; i < kRecordsPerBatch; ++i) {
    if (i) body += ',';
    // std::to_string writes six decimals, enough to keep the 0.01 MHz steps exact in the text.
    body += R"({"freq_mhz":)" + std::to_string(record_freq(batch, i)) + R"(,"power_db":-70.5})";
  }
  return body + "]}";
}

// Stored signals per (client, batch), read from the file with the server stopped.
std::map<std::pair<int, int>, int> stored_batches(const fs::path& db_path,
                                                  std::string& integrity) {
  std::map<std::pair<int, int>, int> counts;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  // SQLite answers with the single row "ok" for a sound file and otherwise with descriptions of
  // the problems, which are joined here so that a failed comparison shows them.
  while (sqlite3_step(st) == SQLITE_ROW) {
    integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "SELECT node_id, freq_mhz FROM signals WHERE node_id LIKE 'crash-%'", -1,
                     &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Skips the six characters of "crash-", so "crash-2" gives client 2.
    const int client = std::stoi(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + 6);
    // Reverses record_freq(). Rounding is needed because the division may land just below a whole
    // number: 106.07 gives about 607, and 607 / 200 is batch 3.
    const long index = std::lround((sqlite3_column_double(st, 1) - 100.0) / kStepMhz);
    // A new key starts at 0, so a batch with no stored record has no entry at all.
    ++counts[{client, static_cast<int>(index / kRecordsPerBatch)}];
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return counts;
}

TEST(CrashSafety, KilledDuringIngestLosesNothingAnsweredAndAppliesNoBatchInPart) {
  const fs::path dir = fs::temp_directory_path() / ("quellor-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The server is a separate process and can't hand back a port it chose, so one is picked here
  // and used for the restart too.
  const std::string port = std::to_string(free_port());
  const std::string base = "http://127.0.0.1:" + port;
  pid_t pid = start_server(dir, port);
  ASSERT_TRUE(wait_ready(base));

  std::atomic<bool> stop{false};
  std::atomic<int> acked_total{0};
  std::mutex mu;
  std::set<std::pair<int, int>> acked;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Each client numbers its batches from 0 and moves on to the next number whether or not the
      // last one was accepted, so no batch is sent twice.
      for (int b = 0; !stop; ++b) {
        auto r = http_request("POST", base + "/api/ingest", batch_body(c, b),
                              {.headers = {"Content-Type: application/json"}, .timeout_sec = 10});
        // Only a 200 is a promise. A batch cut off before its answer may be stored or missing, but
        // not in part.
        if (r.status == 200) {
          std::lock_guard lock(mu);
          acked.insert({c, b});
          // The atomic counter lets the main thread watch progress without taking the lock that
          // guards the set.
          ++acked_total;
        }
      }
    });
  }
  // Kill once every node has had several batches answered, while all of them keep sending.
  for (int i = 0; i < 600 && acked_total < 40; ++i) {
    // Waits 30 s at most; 40 answered batches are ten per client on average.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL can't be caught, so the server gets no chance to flush or close its database.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The clients are stopped after the process is gone, so they were still sending when it was
  // killed.
  stop = true;
  // Once the threads have ended, `acked` can be read without the lock.
  for (auto& t : clients) t.join();
  // Without enough answered batches the checks below would pass while proving little.
  ASSERT_GE(acked.size(), 40u);

  // A restart opens the file (recovering its journal) and serves it.
  pid = start_server(dir, port);
  ASSERT_TRUE(wait_ready(base));
  // Makes the restarted server read the signals table, beyond reporting that it is up.
  EXPECT_EQ(http_request("GET", base + "/api/signals?limit=1").status, 200);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);

  std::string integrity;
  const auto stored = stored_batches(dir / "crash.db", integrity);
  EXPECT_EQ(integrity, "ok");
  // First direction: each answered batch must be stored with all 200 records.
  for (const auto& key : acked) {
    auto it = stored.find(key);
    EXPECT_TRUE(it != stored.end() && it->second == kRecordsPerBatch)
        << "answered batch " << key.first << "/" << key.second << " stored "
        << (it == stored.end() ? 0 : it->second) << " of " << kRecordsPerBatch;
  }
  // Second direction: each batch found in the file must be whole, including those whose answer
  // never reached the client.
  for (const auto& [key, count] : stored) {
    EXPECT_EQ(count, kRecordsPerBatch) << "batch " << key.first << "/" << key.second;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quellor::testing
