// The request core over real HTTP: order of checks, errors, body reading, keep-alive, bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

using server::ServerApp;
using server::http::Gate;
using server::http::Request;
using server::http::ResponseWriter;

// Routes that exercise the request layer the way feature routes will.
void add_probe_routes(ServerApp& app) {
  auto& r = *app.ctx->router;
  r.add("GET", "/t/query", Gate::Api, false,
        [](const server::HandlerContext&, const Request& req, ResponseWriter& w) {
          Json q = Json::object();
          // Assigning by key would let a later duplicate overwrite an earlier one, so the
          // first-value-wins rule has to be settled in req.query before this loop runs.
          for (const auto& [k, v] : req.query) q[k] = v;
          w.send_json(q);
        });
  r.add("POST", "/t/json", Gate::Api, false,
        [](const server::HandlerContext&, const Request& req, ResponseWriter& w) {
          // The body is read only when the handler asks for it, so bad framing, gzip or JSON
          // surfaces as an exception thrown through the handler. The "got" wrapper makes an empty
          // body visible as {} and lets arrays come back too.
          w.send_json(Json{{"got", req.read_json_body()}});
        });
  r.add("POST", "/t/object", Gate::Api, false,
        [](const server::HandlerContext&, const Request& req, ResponseWriter& w) {
          w.send_json(Json{{"got", req.read_json_object()}});
        });
  r.add("GET", "/t/boom", Gate::Api, false,
        [](const server::HandlerContext&, const Request&, ResponseWriter&) {
          // Stands in for an unexpected failure: a plain exception is answered with 500 and its
          // text, where ClientBadRequestError below gives 400.
          throw std::runtime_error("probe failure");
        });
  r.add("GET", "/t/bad", Gate::Api, false,
        [](const server::HandlerContext&, const Request&, ResponseWriter&) {
          throw ClientBadRequestError("probe bad input");
        });
  r.add("GET", "/t/stream_fails", Gate::Api, false,
        [](const server::HandlerContext&, const Request&, ResponseWriter& w) {
          // Status 200 is committed here, before the failure, so the later exception can no longer
          // be turned into an error status.
          w.start_chunked(200, {{"Content-Type", "application/json"}});
          // Three bytes of deliberately unfinished JSON: a client that got only this can tell that
          // the answer was cut off.
          w.write_chunk("[1,");
          throw std::runtime_error("database went away");
        });
  r.add("GET", "/t/stream", Gate::Api, false,
        [](const server::HandlerContext&, const Request&, ResponseWriter& w) {
          w.start_chunked(200, {{"Content-Type", "text/plain"}});
          w.write_chunk("hello ");
          // A zero-length chunk is the end marker in chunked coding, so an empty write must put
          // nothing on the wire; otherwise "world" would be lost to the client.
          w.write_chunk("");
          w.write_chunk("world");
          w.finish_chunked();
        });
}

Json parse(const std::string& s) { return Json::parse(s); }

class HttpCore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every HttpCore test has its own server and
  // starts with no recorded errors. The tests that count errors depend on this.
  TestServer server{{}, add_probe_routes};
};

TEST_F(HttpCore, NotFoundMethodsAndPreflight) {
  struct Case {
    const char* method;
    const char* path;
    long status;
    // nullptr means the body is not compared, while "" demands an empty one.
    const char* body;
  } cases[] = {
      {"GET", "/nothing", 404, R"({"error":"Not found"})"},
      {"GET", "/api/debug/errors/", 404, R"({"error":"Not found"})"},  // no slash folding
      {"GET", "/API/debug/errors", 404, R"({"error":"Not found"})"},   // case-sensitive
      {"POST", "/api/debug/errors", 404, R"({"error":"Not found"})"},
      {"PUT", "/", 501, nullptr},
      {"DELETE", "/api/ingest", 501, nullptr},
      {"OPTIONS", "/anything/at/all", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = http_request(c.method, server.url(c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
  }
  auto pre = http_request("OPTIONS", server.url("/x"));
  // Indexing the map with a missing name yields an empty string, so an absent header fails the
  // comparison instead of throwing.
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(pre.headers["access-control-allow-headers"],
            "Content-Type, X-Clean-Password, X-Login-Password, X-API-Key, Authorization");
  EXPECT_EQ(pre.headers["content-length"], "0");
  auto nf = http_request("GET", server.url("/nothing"));
  EXPECT_EQ(nf.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(nf.headers["access-control-allow-origin"], "*");
  EXPECT_FALSE(nf.headers["date"].empty());
}

TEST_F(HttpCore, DashboardPlaceholderIsServed) {
  for (const char* path : {"/", "/index.html"}) {
    auto r = http_request("GET", server.url(path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("Quellor-Server V2.8"), std::string::npos);
  }
}

TEST_F(HttpCore, QueryParametersFirstValueWinsEmptyIsAbsent) {
  // Traced: a keeps 1 and ignores 2; b= and the bare d are dropped as empty; x+y%21 decodes to "x
  // y!"; %zz is not a hex escape and stays as written.
  auto r = http_request("GET", server.url("/t/query?a=1&a=2&b=&c=x+y%21&d&e=%zz"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse(r.body), parse(R"({"a":"1","c":"x y!","e":"%zz"})"));
}

TEST_F(HttpCore, JsonBodies) {
  // The UTF-8 byte order mark, which has to be skipped before parsing because it is not JSON
  // whitespace.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string path;
    // Held as std::string because gzip data may contain zero bytes. The broken gzip case gives its
    // length for the same reason: 4 header bytes, 7 letters and the literal's closing NUL make 12.
    // In the invalid UTF-8 case the b is written \x62, since a hex escape takes in every hex digit
    // that follows and \xFFb would be a single escape.
    std::string body;
    std::vector<std::string> headers;
    bool chunked;
    long status;
    std::string expect;  // exact body for 200, error text prefix for 400
  } cases[] = {
      {"plain", "/t/json", R"({"a":1})", {}, false, 200, R"({"got":{"a":1}})"},
      {"empty", "/t/json", "", {}, false, 200, R"({"got":{}})"},
      {"blank", "/t/json", " \r\n ", {}, false, 200, R"({"got":{}})"},
      {"bom", "/t/json", bom + R"({"b":2})", {}, false, 200, R"({"got":{"b":2}})"},
      {"gzip by magic",
       "/t/json",
       gzip_bytes(R"({"z":[1,2]})"),
       {},
       false,
       200,
       R"({"got":{"z":[1,2]}})"},
      {"gzip by header",
       "/t/json",
       gzip_bytes(R"([3])"),
       {"Content-Encoding: GZIP"},
       false,
       200,
       R"({"got":[3]})"},
      {"chunked", "/t/json", R"({"c":"chunked"})", {}, true, 200, R"({"got":{"c":"chunked"}})"},
      {"invalid utf8 replaced",
       "/t/json",
       "{\"s\":\"a\xFF\x62\"}",
       {},
       false,
       200,
       R"({"got":{"s":"a\ufffdb"}})"},
      {"array needs object",
       "/t/object",
       "[1,2]",
       {},
       false,
       400,
       "JSON request body must be an object."},
      {"broken gzip",
       "/t/json",
       std::string("\x1f\x8b\x08\x00garbage", 12),
       {},
       false,
       400,
       "Malformed gzip body: "},
      {"malformed", "/t/json", R"({"a":)", {}, false, 400, "Malformed JSON: "},
  };
  for (const auto& c : cases) {
    // The braces fill HttpOptions by position, headers first and then chunked; reordering those
    // fields would change what this call means.
    auto r = http_request("POST", server.url(c.path), c.body, {c.headers, c.chunked});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.expect) << c.name;
    } else {
      auto j = parse(r.body);
      EXPECT_EQ(j["ok"], false) << c.name;
      // rfind with position 0 looks only at the start of the string, so a result of 0 means
      // "begins with". The rest of the message may vary with the parser or gzip reason.
      EXPECT_EQ(j["error"].get<std::string>().rfind(c.expect, 0), 0u)
          << c.name << ": " << j["error"];
    }
  }
}

TEST_F(HttpCore, MalformedJsonCarriesReasonAndPreview) {
  // The body is 6 + 300 + 1 = 307 characters, longer than the preview, so the cut is really
  // exercised: 180 characters are the 6 opening ones and 174 x's.
  std::string body = "{\"k\": " + std::string(300, 'x') + "}";
  auto r = http_request("POST", server.url("/t/json"), body);
  ASSERT_EQ(r.status, 400);
  std::string err = parse(r.body)["error"];
  std::string preview = " (body preview: " + body.substr(0, 180) + ")";
  // Must stop the test here: the sizes are unsigned, so a shorter message would make the
  // subtraction below wrap around and substr throw.
  ASSERT_GE(err.size(), preview.size());
  EXPECT_EQ(err.substr(err.size() - preview.size()), preview);
  // Strictly longer than prefix and preview together, so some reason text must stand between them,
  // whatever its wording.
  EXPECT_GT(err.size(), std::string("Malformed JSON: ").size() + preview.size());  // has reason
}

TEST_F(HttpCore, BodyFaultsAnswer400AndServerKeepsServing) {
  struct Case {
    std::string name;
    std::string request;
    // The limit is 50 * 1024 * 1024 = 52428800 bytes. Both 52428801 and the hexadecimal chunk size
    // 3200001 are one byte above it. A length too big for 64 bits must be reported as too large,
    // not as an invalid number.
    std::string error_prefix;
  } cases[] = {
      {"bad chunk size",
       "POST /t/json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       "Invalid chunk size in Transfer-Encoding: zz"},
      {"negative chunk size",
       "POST /t/json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n-5\r\n",
       "Negative chunk size in Transfer-Encoding."},
      {"chunks over the limit",
       "POST /t/json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3200001\r\n",
       "Chunked request body exceeds 50 MB limit."},
      // The body is never sent: the limit is checked before reading.
      {"content-length over the limit",
       "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Length: 52428801\r\n\r\n",
       "Request body exceeds 50 MB limit."},
      {"content-length beyond 64 bits",
       "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "Request body exceeds 50 MB limit."},
      {"content-length not a number",
       "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n",
       "Invalid Content-Length header: 12abc"},
  };
  for (const auto& c : cases) {
    std::string resp = raw_exchange(server.port(), c.request, 3000);
    EXPECT_EQ(resp.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << resp;
    auto body_at = resp.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.name;
    // Everything after the first blank line is parsed as one JSON text, so a second answer on the
    // same connection would not go unnoticed.
    auto j = parse(resp.substr(body_at + 4));
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << c.name;
  }
  // Asked on a fresh connection after all the faults, to show that they harmed only their own
  // connections.
  EXPECT_EQ(http_request("GET", server.url("/api/debug/errors")).status, 200);
}

TEST_F(HttpCore, ChunkExtensionsAndTrailerAreHandled) {
  // The chunks carry 4 bytes {"a" and 3 bytes :1}, which join to {"a":1}; ";ext=1" must not be
  // taken as part of the size. The blank line after the 0 chunk ends an empty trailer and has to
  // be consumed, or the pipelined GET would not start at its request line.
  std::string req =
      "POST /t/json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n"
      "GET /t/query?after=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The last request asks for close, so the exchange ends when the server has answered instead of
  // running into the time limit.
  std::string resp = raw_exchange(server.port(), req);
  EXPECT_NE(resp.find(R"({"got":{"a":1}})"), std::string::npos) << resp;
  EXPECT_NE(resp.find(R"({"after":"1"})"), std::string::npos) << resp;  // pipelined request
}

TEST_F(HttpCore, KeepAliveServesSeveralRequestsOnOneConnection) {
  // The POST body {"b":2} is exactly 7 bytes and the next request follows without a gap, so
  // reading one byte too many or too few would spoil the third request.
  std::string req =
      "GET /t/query?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"b\":2}"
      "GET /t/query?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string resp = raw_exchange(server.port(), req);
  EXPECT_NE(resp.find(R"({"n":"1"})"), std::string::npos);
  EXPECT_NE(resp.find(R"({"got":{"b":2}})"), std::string::npos);
  EXPECT_NE(resp.find(R"({"n":"3"})"), std::string::npos);
  EXPECT_NE(resp.find("Connection: close"), std::string::npos);
}

TEST_F(HttpCore, UnreadBodyOfARefusedRequestDoesNotBreakTheConnection) {
  // 404 without reading the body: the small body is skipped and the next request is answered.
  std::string req =
      "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nHELLO"
      "GET /t/query?ok=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string resp = raw_exchange(server.port(), req);
  EXPECT_EQ(resp.rfind("HTTP/1.1 404 ", 0), 0u);
  // If HELLO were left unread, the next request line would begin with "HELLOGET" and could not be
  // answered properly.
  EXPECT_NE(resp.find(R"({"ok":"1"})"), std::string::npos) << resp;
}

// HEAD is not served, and its answer has no body: the next request on the same connection is
// read and answered in step.
TEST_F(HttpCore, HeadIsAnsweredWithoutBodyOnAKeptAliveConnection) {
  // Two paths that exist for GET and one that does not: the method is refused before the path
  // matters.
  for (const char* path : {"/", "/api/debug/errors", "/nothing"}) {
    SCOPED_TRACE(path);
    std::string req = std::string("HEAD ") + path +
                      " HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /t/query?after=head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string resp = raw_exchange(server.port(), req);
    ASSERT_EQ(resp.rfind("HTTP/1.1 501 ", 0), 0u) << resp;
    const auto head_end = resp.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << resp;
    const std::string head = resp.substr(0, head_end);
    // The refusal must not announce a close, because the second request relies on the connection
    // staying open.
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    const std::string rest = resp.substr(head_end + 4);
    // The next status line must follow the blank line directly; any body byte sent for HEAD would
    // show up here, and a real client would take it for the start of the next answer.
    EXPECT_EQ(rest.rfind("HTTP/1.1 200 ", 0), 0u) << rest;
    EXPECT_EQ(rest.substr(rest.find("\r\n\r\n") + 4), R"({"after":"head"})");
  }
}

TEST_F(HttpCore, ChunkedResponses) {
  // Without "Connection: close" the server may keep the connection open, so the read is limited to
  // 1500 ms.
  std::string resp = raw_exchange(server.port(), "GET /t/stream HTTP/1.1\r\nHost: x\r\n\r\n", 1500);
  EXPECT_NE(resp.find("Transfer-Encoding: chunked"), std::string::npos);
  // The exact framing: 6 bytes "hello ", 5 bytes "world", then the end marker, with nothing
  // between them for the empty write.
  EXPECT_NE(resp.find("\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"), std::string::npos) << resp;
  // curl removes the chunk framing, so this checks the same answer as an ordinary client sees it.
  auto r = http_request("GET", server.url("/t/stream"));
  EXPECT_EQ(r.body, "hello world");
}

TEST_F(HttpCore, GarbageAndVanishingClientsLeaveTheServerServing) {
  // The TLS sample has zero bytes, hence its explicit length: 11 bytes plus the two line ends make
  // 15.
  const std::string garbage[] = {
      "GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET /x HTTP/1.1\r\nno colon here\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),  // TLS hello
  };
  for (const auto& g : garbage) {
    std::string resp = raw_exchange(server.port(), g, 2000);
    EXPECT_EQ(resp.rfind("HTTP/1.1 ", 0), 0u) << g;
    // Either status will do, since an unknown HTTP version may be reported as 505 and other
    // garbage as 400.
    EXPECT_TRUE(resp.find(" 400 ") != std::string::npos || resp.find(" 505 ") != std::string::npos)
        << resp;
  }
  // Clients that go away mid-head, mid-body and mid-chunk.
  raw_exchange(server.port(), "GET /t/query HTTP/1.1\r\nHost:", 200, true);
  // Announces 100 bytes and sends 4; the half-close then tells the server that no more will come,
  // so it need not wait for its body time limit.
  raw_exchange(server.port(), "POST /t/json HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\"", 200,
               true);
  // The chunk size 10 is hexadecimal, so 16 bytes are announced and only 3 arrive.
  raw_exchange(server.port(),
               "POST /t/json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 200, true);
  EXPECT_EQ(http_request("GET", server.url("/t/query?x=1")).body, R"({"x":"1"})");
  // No connection thread is left behind.
  for (int i = 0; i < 300 && server.app().main_listener->open_connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.app().main_listener->open_connections(), 0u);
}

TEST_F(HttpCore, ErrorsAreMappedAndRecordedNewestFirst) {
  auto boom = http_request("GET", server.url("/t/boom?q=1"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"ok":false,"error":"probe failure"})");
  auto bad = http_request("GET", server.url("/t/bad"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"ok":false,"error":"probe bad input"})");
  // [1] is valid JSON but no object, so this 400 comes from read_json_object and not from the
  // parser.
  auto post = http_request("POST", server.url("/t/object?x=y"), "[1]");
  EXPECT_EQ(post.status, 400);
  // Refusals of the router itself are not recorded.
  http_request("GET", server.url("/missing"));

  auto errors = parse(http_request("GET", server.url("/api/debug/errors")).body)["errors"];
  // Three entries for four failed requests, as the 404 is left out; the successful query for the
  // list adds none either. Stopping here on a mismatch protects the indexing below.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["method"], "POST");
  EXPECT_EQ(errors[0]["path"], "/t/object");  // POST: path without the query
  EXPECT_EQ(errors[0]["status"], 400);
  // Detail stays empty for a client's mistake and is filled for a 500, as checked further down.
  EXPECT_EQ(errors[0]["detail"], "");
  EXPECT_EQ(errors[1]["path"], "/t/bad");
  EXPECT_EQ(errors[2]["path"], "/t/boom?q=1");  // GET: target as received
  EXPECT_EQ(errors[2]["status"], 500);
  EXPECT_EQ(errors[2]["error"], "probe failure");
  EXPECT_FALSE(errors[2]["detail"].get<std::string>().empty());
  // The order of the keys is part of what is tested: an object that sorted its keys would begin
  // with "detail" instead of "timestamp".
  std::vector<std::string> keys;
  for (auto it = errors[2].begin(); it != errors[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"timestamp", "method", "path", "status", "error", "detail"}));
  // Only the length is checked, because the value differs on every run.
  EXPECT_EQ(errors[2]["timestamp"].get<std::string>().size(), 20u);
}

TEST_F(HttpCore, ErrorRingKeepsTheNewestHundred) {
  // One request more than the ring holds, numbered 0 to 100, so exactly the oldest, i=0, must be
  // pushed out.
  for (int i = 0; i < 101; ++i) http_request("GET", server.url("/t/bad?i=" + std::to_string(i)));
  auto errors = parse(http_request("GET", server.url("/api/debug/errors")).body)["errors"];
  ASSERT_EQ(errors.size(), 100u);
  EXPECT_EQ(errors[0]["path"], "/t/bad?i=100");
  // The last slot holds i=1, which shows that entries are dropped from the old end and that the
  // order survives the wrap.
  EXPECT_EQ(errors[99]["path"], "/t/bad?i=1");
}

TEST_F(HttpCore, ErrorAfterStreamStartedClosesWithoutSecondResponse) {
  std::string resp =
      raw_exchange(server.port(), "GET /t/stream_fails HTTP/1.1\r\nHost: x\r\n\r\n", 3000);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_NE(resp.find("3\r\n[1,\r\n"), std::string::npos);
  // A second status line inside a started stream would be read by the client as chunk data, so the
  // server may only close.
  EXPECT_EQ(resp.find("HTTP/1.1 500"), std::string::npos);
  EXPECT_EQ(resp.find("0\r\n\r\n"), std::string::npos);  // no terminating chunk
  auto errors = parse(http_request("GET", server.url("/api/debug/errors")).body)["errors"];
  // The client saw status 200, so this record is where the failure and its reason can be found.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "database went away");
}

// A login gate that accepts the session cookie "pellmar_session=good" and the header
// "X-API-Key: good".
class FakeGate : public server::AuthGate {
 public:
  // With public_ingest set, the ingest and health routes are open without a login; the other gated
  // routes in the test stay closed.
  explicit FakeGate(bool public_ingest) : public_ingest_(public_ingest) {}
  bool enabled() const override { return true; }
  bool allow_public_ingest() const override { return public_ingest_; }
  bool is_authenticated(const Request& req, bool allow_api_header) const override {
    auto cookie = req.header("Cookie");
    // The cookie counts for both kinds of route. It is searched for within the header, since a
    // Cookie header can carry several cookies.
    if (cookie && cookie->find("pellmar_session=good") != std::string::npos) return true;
    auto key = req.header("X-API-Key");
    // The key counts only where the caller permits it: API routes accept it, while pages such as
    // "/" redirect to the login even with a good key. The presence test must come before the
    // dereference.
    return allow_api_header && key && *key == "good";
  }

 private:
  bool public_ingest_;
};

TEST(HttpGate, OrderOfChecksWithLoginOn) {
  // Both settings run through the same table, so the rows that do not depend on public_ingest also
  // prove that it leaves them unchanged.
  for (bool public_ingest : {false, true}) {
    TestServer s({}, [&](ServerApp& app) {
      add_probe_routes(app);
      // The gate is installed during the server's setup, so it is in force before the first
      // request of the table.
      app.ctx->web_auth = std::make_shared<FakeGate>(public_ingest);
    });
    const std::string cookie = "Cookie: pellmar_session=good";
    const std::string key = "X-API-Key: good";
    // The rows with unknown paths fix the order of checks: POST /nothing gives 401 without
    // credentials and 404 with the key, so the login is checked before the route lookup and an
    // outsider cannot tell which routes exist.
    struct Case {
      const char* method;
      const char* path;
      std::vector<std::string> headers;
      long status;
    } cases[] = {
        {"GET", "/favicon.ico", {}, 404},  // not gated: ends in 404
        {"POST", "/nothing", {}, 401},     // every POST path is gated
        {"POST", "/nothing", {key}, 404},
        {"GET", "/", {key}, 302},  // pages want the session cookie
        {"GET", "/index.html", {}, 302},
        {"GET", "/", {cookie}, 200},
        {"GET", "/api/debug/errors", {}, 401},
        {"GET", "/api/unknown", {}, 401},
        {"GET", "/api/debug/errors", {key}, 200},
        {"GET", "/api/debug/errors", {cookie}, 200},
        {"OPTIONS", "/api/debug/errors", {}, 204},
        {"GET", "/api/health", {}, public_ingest ? 200L : 401L},
        {"POST", "/api/ingest", {}, public_ingest ? 200L : 401L},
        {"POST", "/api/ingest", {key}, 200},
    };
    for (const auto& c : cases) {
      // Comparing with a std::string compares the text; two const char pointers would be compared
      // by address. POST sends {} so that ingest gets a valid empty object.
      auto r = http_request(c.method, s.url(c.path), c.method == std::string("POST") ? "{}" : "",
                            {c.headers});
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " public=" << public_ingest;
      if (c.status == 401) {
        EXPECT_EQ(r.body,
                  R"({"ok":false,"error":"Authentication required","login_required":true})");
      }
      if (c.status == 302) {
        // http_request reports the 302 itself, so the redirect is not followed and its target can
        // be checked.
        EXPECT_EQ(r.headers["location"], "/login");
        // Uses count because indexing would insert the name and could not tell a missing header
        // from an empty one.
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
      }
    }
  }
}

TEST(HttpIngestListener, AnswersOnlyItsRoutes) {
  // The extra listener is given its own port through the config callback; the main listener runs
  // beside it in the same app.
  TestServer s([](server::ServerConfig& c) { c.http_ingest_port = free_port(); }, add_probe_routes);
  const std::string base = "http://127.0.0.1:" + std::to_string(s.ingest_port());
  // The refusals are compared byte for byte, so a change of wording in the server has to be made
  // here too.
  const char* get_msg =
      R"({"ok":false,"error":"HTTP ingest listener accepts /api/ingest, /api/health, and /api/ssl/cert only."})";
  const char* post_msg =
      R"({"ok":false,"error":"HTTP ingest listener accepts POST /api/ingest only."})";
  // 403 is expected even for /api/debug/errors, which the main listener serves: this listener
  // filters by path before routing. OPTIONS and unsupported methods are answered as on the main
  // listener, with 204 and 501.
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"GET", "/login", 403, get_msg},
      {"GET", "/", 403, get_msg},
      {"GET", "/api/debug/errors", 403, get_msg},
      {"GET", "/api/health", 200, nullptr},  // its answers are tested with the route
      {"OPTIONS", "/anything", 204, ""},
      {"POST", "/api/clear", 403, post_msg},
      {"POST", "/api/ingest", 200, nullptr},
      {"PUT", "/api/ingest", 501, nullptr},
  };
  for (const auto& c : cases) {
    auto r = http_request(c.method, base + c.path, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
  }
  // The main listener still answers everything.
  EXPECT_EQ(http_request("GET", s.url("/api/debug/errors")).status, 200);
}

}  // namespace
}  // namespace quellor::testing
