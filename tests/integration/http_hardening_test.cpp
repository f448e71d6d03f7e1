// The request core against hostile and stalled clients: framing that could smuggle a second
// request, gzip bombs, HTTP/1.0 keep-alive, time limits of every phase and the bound on
// connections served at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

using server::ServerApp;
using server::http::Gate;
using server::http::Request;
using server::http::ResponseWriter;
using Clock = std::chrono::steady_clock;

// A raw client connection, closed on destruction.
class Conn {
 public:
  explicit Conn(int port) : fd_(connect_loopback(port)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would share the descriptor, and both destructors would close it.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int fd() const { return fd_; }

  // The whole text has to go out in one call, so a short write fails the check. A failed ASSERT
  // here returns from this method alone and the calling test runs on. MSG_NOSIGNAL turns a write
  // to a closed peer into an error instead of a SIGPIPE that would end the test program.
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `marker` is in `data` (true) or the peer closes or `timeout_ms` passes (false).
  bool read_until(const std::string& marker, int timeout_ms) {
    // The marker is looked for again because read_while also returns true when the peer closed
    // before it arrived.
    return read_while([&] { return data.find(marker) == std::string::npos; }, timeout_ms) &&
           data.find(marker) != std::string::npos;
  }
  // Reads until `data` holds at least `n` bytes; false when the peer closes or time passes first.
  bool read_size(std::size_t n, int timeout_ms) {
    return read_while([&] { return data.size() < n; }, timeout_ms) && data.size() >= n;
  }
  // Reads until the peer closes the connection; false when `timeout_ms` passes first.
  bool wait_closed(int timeout_ms) {
    // The predicate asks for more forever, so only a close or the deadline ends the loop; closed_
    // then tells which one it was.
    read_while([] { return true; }, timeout_ms);
    return closed_;
  }
  // Everything received and not yet consumed. It carries over between calls, so bytes that came in
  // with an earlier read still count for the next one.
  std::string data;

 private:
  // Reads while `more` holds. False means that time ran out; true means that `more` is satisfied
  // or the peer closed, which the callers have to tell apart.
  template <class More>
  bool read_while(More more, int timeout_ms) {
    // One deadline covers the whole loop, so a peer that trickles bytes can't stretch the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    while (!closed_ && more()) {
      // Rounding up keeps the last fraction of a millisecond usable: with 0.4 ms left poll gets 1,
      // where truncation would give 0 and end the wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // End of stream and a receive error such as a reset both count as closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int fd_;
  bool closed_ = false;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A counted probe route (to see whether a hidden request ran) and the JSON echo.
struct Probes {
  // Shared between the test and the installed handlers, which hold their own reference to it;
  // atomic because a handler may run on another thread than the test that reads it.
  std::shared_ptr<std::atomic<int>> hits = std::make_shared<std::atomic<int>>(0);
  std::function<void(ServerApp&)> install() const {
    // The lambda captures this copy of the pointer, not `this`, so it stays valid without the
    // Probes object.
    auto h = hits;
    return [h](ServerApp& app) {
      auto& r = *app.ctx->router;
      r.add("GET", "/t/hit", Gate::Api, false,
            [h](const server::HandlerContext&, const Request&, ResponseWriter& w) {
              ++*h;
              w.send_json(Json{{"hit", true}});
            });
      r.add("POST", "/t/json", Gate::Api, false,
            [](const server::HandlerContext&, const Request& req, ResponseWriter& w) {
              w.send_json(Json{{"got", req.read_json_body()}});
            });
      r.add("GET", "/t/chunks", Gate::Api, false,
            [](const server::HandlerContext&, const Request&, ResponseWriter& w) {
              w.start_chunked(200, {{"Content-Type", "text/plain"}});
              w.write_chunk("hello ");
              w.write_chunk("world");
              w.finish_chunked();
            });
    };
  }
};

// A complete request sent right behind each refused one. A server that misjudged where the first
// body ends, or kept the connection open, would answer it and raise the hit counter.
const std::string kHidden = "GET /t/hit HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpHardening, FramingThatCouldSmuggleARequestIsRefusedAndCloses) {
  Probes probes;
  TestServer s({}, probes.install());
  struct Case {
    const char* label;
    std::string request;
  };
  // In the first case both readings end at the same byte, as "0\r\n\r\n" is 5 bytes long, so only
  // the presence of both headers can cause the refusal. In the second, 52 covers the whole valid
  // ingest document with its two trailing spaces, while 2 would leave the rest to be read as
  // another request.
  const Case cases[] = {
      {"length and chunked, empty chunked body",
       "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
       "\r\n0\r\n\r\n"},
      {"two different lengths",
       "POST /api/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 52\r\nContent-Length: 2\r\n\r\n"
       R"({"node_id":"rx-1","signals":[{"freq_mhz":433.92}]}  )"},
      {"negative length", "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
      {"non-digit length", "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Length: 0x2\r\n\r\n{}"},
      {"coding other than chunked",
       "POST /t/json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"refused before its chunked body was read",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Conn c(s.port());
    c.send(tc.request + kHidden);
    // Waiting for the close first means `data` is final, so the count of status lines below can't
    // miss a late second answer.
    EXPECT_TRUE(c.wait_closed(5000)) << c.data;
    EXPECT_TRUE(c.data.rfind("HTTP/1.1 400 ", 0) == 0 || c.data.rfind("HTTP/1.1 404 ", 0) == 0)
        << c.data;
    EXPECT_NE(c.data.find("Connection: close\r\n"), std::string::npos) << c.data;
    EXPECT_EQ(count_of(c.data, "HTTP/1.1 "), 1u) << c.data;
  }
  // Checked once after the loop, so it covers the hidden requests of all the cases.
  EXPECT_EQ(probes.hits->load(), 0);
  // Nothing of the refused ingest was stored.
  auto stored = s.app().db->with_conn([](storage::Connection& c) {
    return *c.execute("SELECT COUNT(*) AS n FROM signals").rows[0].get("n").as_int();
  });
  EXPECT_EQ(stored, 0);
}

TEST(HttpHardening, GzipBodyInflatingPastTheLimitIsRefused) {
  Probes probes;
  TestServer s({}, probes.install());
  // About 50 KiB on the wire, 51 MiB once inflated, sent the way nodes send their sweeps.
  const std::string bomb = gzip_bytes("[" + std::string(51u << 20, ' ') + "]");
  // Keeps the compressed size small, so that the refusal can only be due to the inflated size.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto r =
      http_request("POST", s.url("/api/ingest"), bomb, {.headers = {"Content-Encoding: gzip"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("Decompressed request body exceeds 50 MB limit."), std::string::npos)
      << r.body;
  // A small compressed body is still accepted, so the refusal above isn't one of gzip as such.
  auto ok = http_request("POST", s.url("/t/json"), gzip_bytes(R"({"a":1})"),
                         {.headers = {"Content-Encoding: gzip"}});
  EXPECT_EQ(ok.body, R"({"got":{"a":1}})");
}

// Reads one response whose length is given by Content-Length; "" when none arrives in time.
std::string read_sized_response(Conn& c, int timeout_ms) {
  // The timeout applies to the head and to the body separately, so a call may take up to twice
  // `timeout_ms`.
  if (!c.read_until("\r\n\r\n", timeout_ms)) return "";
  const auto head_end = c.data.find("\r\n\r\n") + 4;
  std::smatch m;
  const std::string head = c.data.substr(0, head_end);
  if (!std::regex_search(head, m, std::regex("Content-Length: (\\d+)\r\n"))) return "";
  // For {"hit":true} the header says 12, so the response ends 12 bytes after the blank line.
  const std::size_t total = head_end + std::stoul(m[1]);
  if (!c.read_size(total, timeout_ms)) return "";
  std::string out = c.data.substr(0, total);
  // Only this response is removed; bytes of a following one stay in `data` for the next call.
  c.data.erase(0, total);
  return out;
}

TEST(HttpHardening, Http10KeepAliveIsConfirmedOrTheConnectionCloses) {
  Probes probes;
  TestServer s({}, probes.install());
  {
    Conn c(s.port());
    // All three requests use one connection. Had the server closed it after an answer, the next
    // read would give "" and fail the status check.
    for (int i = 0; i < 3; ++i) {
      c.send("GET /t/hit HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
      const std::string r = read_sized_response(c, 5000);
      ASSERT_EQ(r.rfind("HTTP/1.1 200 ", 0), 0u) << r;
      EXPECT_NE(r.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << r;
      EXPECT_TRUE(r.ends_with(R"({"hit":true})")) << r;
    }
  }
  EXPECT_EQ(probes.hits->load(), 3);
  {
    Conn c(s.port());  // no keep-alive asked for: the answer ends with the connection
    c.send("GET /t/hit HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(5000));
    EXPECT_NE(c.data.find("Connection: close\r\n"), std::string::npos) << c.data;
  }
  {
    Conn c(s.port());  // HTTP/1.0 has no chunked coding: the body runs to the close
    c.send("GET /t/chunks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(5000));
    EXPECT_EQ(c.data.find("Transfer-Encoding"), std::string::npos) << c.data;
    // The text directly after the blank line shows that no chunk sizes were written; with chunked
    // framing "6\r\n" would stand before "hello ".
    EXPECT_TRUE(c.data.ends_with("\r\n\r\nhello world")) << c.data;
  }
}

TEST(HttpHardening, ApacheBenchKeepAliveRunCompletes) {
  if (std::system("command -v ab >/dev/null 2>&1") != 0) GTEST_SKIP() << "ab is not installed";
  TestServer s;
  // Standard error is merged into the output, so a failed run shows ab's own message.
  const std::string cmd = "ab -k -q -n 2000 -c 8 -s 20 " + s.url("/api/signals?limit=5") + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Complete requests:\\s+(\\d+)"))) << out;
  EXPECT_EQ(m[1], "2000") << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Failed requests:\\s+(\\d+)"))) << out;
  EXPECT_EQ(m[1], "0") << out;
  // ab counts a request here only when the response confirmed keep-alive, so 2000 means that no
  // answer fell back to closing.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Keep-Alive requests:\\s+(\\d+)"))) << out;
  EXPECT_EQ(m[1], "2000") << out;
  // ab prints this line only when there were such responses, so its absence is the success case.
  EXPECT_EQ(out.find("Non-2xx responses"), std::string::npos) << out;
  // The rate is printed for information; no speed is required.
  if (std::regex_search(out, m, std::regex("Requests per second:\\s+([0-9.]+)"))) {
    std::printf("ab -k -n 2000 -c 8: %s requests/s\n", m[1].str().c_str());
  }
}

}  // namespace
}  // namespace quellor::testing
