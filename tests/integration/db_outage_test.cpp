// A MariaDB outage seen by a running server: every database route answers 503 with Retry-After
// while the database cannot be reached, the rest of the server keeps answering, and ingest
// stores again once the database is back, without a restart.
//
// The outage is made by a TCP forwarder between the server and the test MariaDB: cutting it
// drops every forwarded connection and closes its port, so only this test's server loses its
// database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "loopback_listener.hpp"
#include "storage/db_config.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Forwards TCP connections from an ephemeral port on 127.0.0.1 to a target. One thread polls
// the listener and every forwarded pair; cut() and restore() run on that thread and return once
// done.
class TcpForwarder {
 public:
  TcpForwarder(std::string target_host, int target_port)
      : host_(std::move(target_host)), target_port_(target_port) {
    listen_on(0);
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpForwarder() {
    stop_ = true;
    thread_.join();
    close_all();
  }
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int port() const { return port_; }
  // Drops every forwarded connection and stops listening: connecting is refused.
  void cut() { command(Command::kCut); }
  // Listens on the same port again.
  void restore() { command(Command::kRestore); }

 private:
  enum class Command { kNone, kCut, kRestore };

  void listen_on(int port) { listener_ = listen_loopback(port, port_); }

  void command(Command c) {
    std::unique_lock lock(mu_);
    pending_ = c;
    cv_.wait(lock, [&] { return pending_ == Command::kNone; });
  }

  void close_all() {
    for (auto& [a, b] : pairs_) {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  void run_pending() {
    std::lock_guard lock(mu_);
    if (pending_ == Command::kCut) close_all();
    if (pending_ == Command::kRestore) listen_on(port_);
    pending_ = Command::kNone;
    cv_.notify_all();
  }

  void accept_one() {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    int server = connect_target();
    if (server < 0) {
      ::close(client);
      return;
    }
    pairs_.emplace_back(client, server);
  }

  int connect_target() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Copies what `from` has to `to`; false when `from` ended or either side failed.
  static bool pump(int from, int to) {
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  void loop() {
    while (!stop_) {
      run_pending();
      std::vector<pollfd> fds;
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<std::pair<int, int>> kept;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        auto [a, b] = pairs_[i];
        bool ok = true;
        if (fds[2 * i].revents) ok = pump(a, b);
        if (ok && fds[2 * i + 1].revents) ok = pump(b, a);
        if (ok) {
          kept.emplace_back(a, b);
        } else {
          ::close(a);
          ::close(b);
        }
      }
      pairs_.swap(kept);
      if (listener_ >= 0 && fds.back().revents) accept_one();
    }
  }

  const std::string host_;
  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<std::pair<int, int>> pairs_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Command pending_ = Command::kNone;
  std::thread thread_;
};

std::string ingest_body(double freq) {
  return R"({"node_id":"rx-out","signals":[{"freq_mhz":)" + std::to_string(freq) +
         R"(,"power_db":-60.0}]})";
}

TEST(DbOutage, MysqlOutageAnswers503UntilTheDatabaseIsBack) {
  if (!mysql_available()) GTEST_SKIP() << "no MySQL test server";
  storage::DbOptions options;
  options.db_url = std::getenv("QUELLOR_TEST_MYSQL_URL");
  const storage::DbConfig real = storage::parse_db_config(options);
  TcpForwarder forwarder(real.host, real.port);

  TestServer s([&](server::ServerConfig& cfg) {
    on_backend("mysql")(cfg);  // a fresh database on the test server
    const std::string direct = "@" + real.host + ":" + std::to_string(real.port) + "/";
    const auto at = cfg.db_url.find(direct);
    ASSERT_NE(at, std::string::npos) << cfg.db_url;
    cfg.db_url.replace(at, direct.size(), "@127.0.0.1:" + std::to_string(forwarder.port()) + "/");
  });
  ASSERT_EQ(http_request("POST", s.url("/api/ingest"), ingest_body(433.92)).status, 200);

  forwarder.cut();
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/ingest", ingest_body(868.3)},
           {"GET", "/api/signals", ""},
       }) {
    auto r = http_request(method, s.url(path), body);
    EXPECT_EQ(r.status, 503) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.headers["retry-after"], "5") << path;
    Json j = Json::parse(r.body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"].get<std::string>().rfind("Database unavailable, retry later: ", 0), 0u)
        << j.dump();
  }
  // Routes that need no database still answer, and the outage is in the error ring.
  auto errors = http_request("GET", s.url("/api/debug/errors"));
  ASSERT_EQ(errors.status, 200);
  Json newest = Json::parse(errors.body)["errors"][0];
  EXPECT_EQ(newest["status"], 503);
  EXPECT_EQ(newest["path"], "/api/signals");

  forwarder.restore();
  auto back = http_request("POST", s.url("/api/ingest"), ingest_body(868.3));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Json::parse(back.body)["processed"], 1);
  auto listing = http_request("GET", s.url("/api/signals"));
  ASSERT_EQ(listing.status, 200) << listing.body;
  const Json doc = Json::parse(listing.body);
  std::vector<double> freqs;
  for (const auto& sig : doc["signals"]) freqs.push_back(sig["freq_mhz"].get<double>());
  std::sort(freqs.begin(), freqs.end());
  EXPECT_EQ(freqs, (std::vector<double>{433.92, 868.3}));
}

}  // namespace
}  // namespace quellor::testing
