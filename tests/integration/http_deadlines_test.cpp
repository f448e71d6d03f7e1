// Stalled and flooding clients: every phase of a connection has a time limit, and a flood of
// idle or slow connections never keeps a normal client from being served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` until the peer closes it; returns what arrived, or nullopt when the
// connection is still open after `timeout_ms`.
std::optional<std::string> read_to_close(int fd, int timeout_ms) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() { ::close(fd); }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  int fd;
};

void wait_for_no_connections(TestServer& s, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (s.app().main_listener->open_connections() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Short limits, so that a stalled client is seen to be closed well within ten times them.
void short_limits(server::ServerConfig& c) {
  c.http_limits.head_timeout_sec = 0.3;
  c.http_limits.idle_timeout_sec = 0.3;
  c.http_limits.body_timeout_sec = 0.3;
  c.http_limits.write_timeout_sec = 0.3;
}

TEST(HttpDeadlines, StalledPhasesAreClosed) {
  TestServer s(short_limits);
  struct Case {
    const char* label;
    std::string sent;
    const char* answer_prefix;  // nullptr: closed without an answer
  };
  const Case cases[] = {
      {"nothing sent", "", "HTTP/1.1 408 "},
      {"head never finished", "GET /api/health HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},
      {"body never arrives", "POST /api/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{",
       nullptr},
      {"chunked body stops",
       "POST /api/ingest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab", nullptr},
      {"idle after a kept-alive answer", "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Fd c(connect_loopback(s.port()));
    if (!tc.sent.empty()) c.send(tc.sent);
    auto got = read_to_close(c.fd, 3000);
    ASSERT_TRUE(got.has_value()) << "still open";
    if (tc.answer_prefix) {
      EXPECT_EQ(got->rfind(tc.answer_prefix, 0), 0u) << *got;
    } else {
      EXPECT_EQ(*got, "");
    }
  }
  wait_for_no_connections(s, 3000);
  EXPECT_EQ(s.app().main_listener->open_connections(), 0u);
}

// A slow-loris head that keeps sending a byte now and then is still bounded by the head limit.
TEST(HttpDeadlines, ADripFedHeadEndsAtTheHeadLimit) {
  TestServer s(short_limits);
  Fd c(connect_loopback(s.port()));
  c.send("GET /api/health HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = ::send(c.fd, "X", 1, MSG_NOSIGNAL) != 1;
    pollfd p{c.fd, POLLIN, 0};
    closed = closed || ::poll(&p, 1, 0) > 0;
  }
  EXPECT_TRUE(closed) << "a head fed a byte every 50 ms was read for 3 s";
}

// A stream client that stops reading is ended once its writes stall, and its thread with it.
TEST(HttpDeadlines, EventStreamThatIsNotReadEnds) {
  TestServer s(short_limits);
  // A small receive window, set before connecting, so the server's writes stall soon.
  Fd c(::socket(AF_INET, SOCK_STREAM, 0));
  int small = 4096;
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  c.send("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && s.app().broker->client_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(s.app().broker->client_count(), 1u);
  const Json big = {{"type", "reorder"}, {"pad", std::string(256 * 1024, 'p')}};
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (s.app().main_listener->open_connections() > 0 && Clock::now() < deadline) {
    s.app().broker->publish("update", big, true);  // a stalled writer leaves its queue full
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(s.app().main_listener->open_connections(), 0u);
}

// Idle and slow clients beyond the connection bound give way to a client with a request.
TEST(HttpDeadlines, FloodOfIdleAndSlowClientsDoesNotKeepANormalClientWaiting) {
  TestServer s;  // the default limits
  const std::size_t bound = static_cast<std::size_t>(s.app().config.http_limits.max_connections);
  std::vector<std::unique_ptr<Fd>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<Fd>(connect_loopback(s.port())));
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<Fd>(connect_loopback(s.port())));
    flood.back()->send("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  const auto start = Clock::now();
  auto r = http_request("GET", s.url("/api/health"), "", {.timeout_sec = 10});
  const double latency = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("normal request behind %zu idle or slow connections: status %ld in %.3f s\n",
              flood.size(), r.status, latency);
  EXPECT_EQ(r.status, 200) << r.error;
  // No more threads than the bound serve connections once those closed to make room are gone.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (s.app().main_listener->open_connections() > bound && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(s.app().main_listener->open_connections(), bound);
}

// When every connection is busy, a newcomer is told to come back rather than left waiting.
TEST(HttpDeadlines, BusyServerAnswers503WithRetryAfter) {
  // Streams notice a closed client at their next keep-alive comment.
  TestServer s([](server::ServerConfig& c) { c.http_limits.max_connections = 2; },
               [](server::ServerApp& app) { app.ctx->stream_keepalive_sec = 0.1; });
  std::vector<std::unique_ptr<Fd>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Fd>(connect_loopback(s.port())));
    streams.back()->send("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 200 && s.app().broker->client_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(s.app().broker->client_count(), 2u);
  auto busy = http_request("GET", s.url("/api/health"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers["retry-after"], "2");
  EXPECT_NE(busy.body.find("Server busy"), std::string::npos) << busy.body;
  streams.clear();
  wait_for_no_connections(s, 5000);
  EXPECT_EQ(http_request("GET", s.url("/api/health")).status, 200);
}

}  // namespace
}  // namespace quellor::testing
