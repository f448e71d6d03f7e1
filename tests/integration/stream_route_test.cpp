// The live event stream over real HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// A raw connection that reads what arrives within a time budget.
class RawStream {
 public:
  // Uses a bare socket because the stream's response doesn't end by itself, so the test has to
  // look at partial data. A failed connect is recorded but doesn't stop the constructor.
  explicit RawStream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawStream() { ::close(fd_); }
  void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `needle` has arrived (returns true) or `ms` pass.
  bool read_until(const std::string& needle, int ms) {
    // The deadline is fixed once, so `ms` bounds the whole call and not each poll.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Searches everything received so far, so a needle split over two reads is still found, and
    // one that came in during an earlier call matches at once.
    while (data.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the peer closed the connection and a negative value is an error; in both cases
      // the needle can no longer arrive.
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  std::string data;

 private:
  int fd_;
};

TEST(StreamRoute, ConnectedEventsAndKeepAlive) {
  // A keep-alive every 0.3 s fits about six times into the 2000 ms that the last check allows.
  TestServer s({}, [](server::ServerApp& app) { app.ctx->stream_keepalive_sec = 0.3; });
  RawStream st(s.port());
  st.send("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The needle begins with the blank line that ends the head, so the comment must be the very
  // first thing in the body.
  ASSERT_TRUE(st.read_until("\r\n\r\n: connected\n\n", 2000)) << st.data;
  EXPECT_EQ(st.data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "Connection: close\r\n", "Access-Control-Allow-Origin: *\r\n"}) {
    EXPECT_NE(st.data.find(h), std::string::npos) << h;
  }
  // With neither a length nor chunking, the end of the body is the end of the connection, which
  // fits the `Connection: close` above.
  EXPECT_EQ(st.data.find("Content-Length"), std::string::npos);
  EXPECT_EQ(st.data.find("Transfer-Encoding"), std::string::npos);

  // Waits up to about a second (100 times 10 ms) until the broker counts this client, so that the
  // event is published to a subscriber.
  for (int i = 0; i < 100 && s.app().broker->client_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.app().broker->publish("update", Json{{"type", "reorder"}, {"ok", true}}, true);
  // Compares the exact bytes: the keys in the order given to publish(), a space after each colon
  // and comma, and the blank line that ends an event.
  EXPECT_TRUE(st.read_until("event: update\ndata: {\"type\": \"reorder\", \"ok\": true}\n\n", 2000))
      << st.data;
  EXPECT_TRUE(st.read_until(": keepalive\n\n", 2000)) << st.data;
}

TEST(StreamRoute, ClosedClientIsUnsubscribed) {
  TestServer s({}, [](server::ServerApp& app) { app.ctx->stream_keepalive_sec = 0.1; });
  {
    // The inner scope makes the destructor close the socket while the server is still streaming to
    // it.
    RawStream st(s.port());
    st.send("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(st.read_until(": connected\n\n", 2000));
    EXPECT_EQ(s.app().broker->client_count(), 1u);
  }
  // The next keep-alive write fails and ends the stream.
  for (int i = 0; i < 300 && s.app().broker->client_count() > 0; ++i) {
    // Up to 3 s in all, which leaves room for many keep-alive rounds of 0.1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.app().broker->client_count(), 0u);
  // An ordinary request must still be answered after the broken stream.
  EXPECT_EQ(http_request("GET", s.url("/api/debug/errors")).status, 200);
}

}  // namespace
}  // namespace quellor::testing
