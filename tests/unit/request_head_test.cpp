// Reading request heads: request line, header fields, keep-alive, and the malformed cases.
#include "server/http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "fake_transport.hpp"

namespace quellor::server::http {
namespace {

using quellor::testing::FakeTransport;

// Every reading test runs twice: whole buffers per read and one byte per read.
class RequestHeadTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Each call builds a new transport and reader, so cases run in a loop never see bytes left over
  // from the case before. Both stay in the fixture afterwards, which lets a test go on reading
  // what follows the head.
  std::optional<RequestHead> read(const std::string& input) {
    transport_ = std::make_unique<FakeTransport>(input, GetParam());
    reader_ = std::make_unique<ConnReader>(*transport_);
    return read_request_head(*reader_);
  }
  // The reader is built over this transport. Members are destroyed in reverse order of
  // declaration, so the reader goes first and the transport outlives it.
  std::unique_ptr<FakeTransport> transport_;
  std::unique_ptr<ConnReader> reader_;
};

// Shows how field values are normalised: blanks around a value are dropped, so "   k1  " gives
// "k1", and an empty value is kept as a field with empty text.
TEST_P(RequestHeadTest, ParsesGetWithHeaders) {
  auto head = read(
      "GET /api/signals?node_id=a&x=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:8080\r\n"
      "X-Api-Key:   k1  \r\n"
      "Accept:\r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "\r\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/api/signals?node_id=a&x=1");
  EXPECT_EQ(head->version, "HTTP/1.1");
  EXPECT_EQ(head->request_line, "GET /api/signals?node_id=a&x=1 HTTP/1.1");
  using H = std::pair<std::string, std::string>;
  // Fields are expected in the order sent, with their names in the case sent. The line that starts
  // with blanks continues the field above it, and the two parts are joined by a single space.
  const std::vector<H> expected = {
      {"Host", "127.0.0.1:8080"}, {"X-Api-Key", "k1"}, {"Accept", ""}, {"X-Folded", "one two"}};
  EXPECT_EQ(head->headers, expected);
  EXPECT_TRUE(head->keep_alive);
}

// Lines may end in a bare line feed, and empty lines before the request line are skipped,
// whichever line end they use.
TEST_P(RequestHeadTest, BareLineFeedsAndLeadingBlankLines) {
  auto head = read("\r\n\nPOST /api/ingest HTTP/1.1\nContent-Length: 2\n\n{}");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/api/ingest");
  // Stops the test on a wrong count, because the next line indexes the first header.
  ASSERT_EQ(head->headers.size(), 1u);
  EXPECT_EQ(head->headers[0].second, "2");
  // The body stays in the reader for whoever reads it next.
  EXPECT_EQ(reader_->read_exact(2), "{}");
}

// Builds the reader by hand because read() would replace it, and the second head has to come from
// the same connection as the first.
TEST_P(RequestHeadTest, PipelinedHeadsComeOutOneByOne) {
  transport_ = std::make_unique<FakeTransport>(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n", GetParam());
  reader_ = std::make_unique<ConnReader>(*transport_);
  auto first = read_request_head(*reader_);
  auto second = read_request_head(*reader_);
  auto third = read_request_head(*reader_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->target, "/a");
  EXPECT_EQ(second->target, "/b");
  EXPECT_TRUE(second->headers.empty());
  // Both heads have been consumed and the stream ends between requests, so this is an ordinary
  // close with an empty result, not an error.
  EXPECT_FALSE(third.has_value());
}

// HTTP/1.1 keeps the connection open unless told "close"; HTTP/1.0 closes it unless told
// "keep-alive". The value is matched without regard to case.
TEST_P(RequestHeadTest, KeepAliveRules) {
  struct Case {
    const char* version;
    const char* connection;  // nullptr: no Connection header
    bool keep_alive;
  };
  const Case cases[] = {
      {"HTTP/1.1", nullptr, true},      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Close", false},     {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.0", nullptr, false},     {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "Keep-Alive", true}, {"HTTP/1.0", "close", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " " + (tc.connection ? tc.connection : "-"));
    std::string input = std::string("GET / ") + tc.version + "\r\n";
    // The field name is sent in lower case on purpose: the lookup has to ignore the case of the
    // name as well as that of the value.
    if (tc.connection) input += std::string("connection: ") + tc.connection + "\r\n";
    input += "\r\n";
    auto head = read(input);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->keep_alive, tc.keep_alive);
  }
}

TEST_P(RequestHeadTest, MalformedHeads) {
  struct Case {
    const char* label;
    std::string input;
    int status;
  };
  std::string many_headers = "GET / HTTP/1.1\r\n";
  // The 101 fields must exceed kMaxHeaders, and the 70000 characters used below must exceed
  // kMaxHeadLine. Raising either limit past these sizes would turn the cases into valid heads.
  for (int i = 0; i < 101; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"two words", "GET /\r\n\r\n", 400},
      {"four words", "GET / HTTP/1.1 x\r\n\r\n", 400},
      {"separator in method", "GE(T / HTTP/1.1\r\n\r\n", 400},
      {"not HTTP", "GET / HTTX/1.1\r\n\r\n", 400},
      {"no minor version", "GET / HTTP/1\r\n\r\n", 400},
      {"letters in version", "GET / HTTP/1.x\r\n\r\n", 400},
      {"three version parts", "GET / HTTP/1.1.1\r\n\r\n", 400},
      {"signed version", "GET / HTTP/+1.1\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
      {"HTTP/3.0", "GET / HTTP/3.0\r\n\r\n", 505},
      {"request line too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"header line too long", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
       431},
      {"too many headers", many_headers, 431},
      {"header without colon", "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", 400},
      {"space in header name", "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    try {
      read(tc.input);
      // Reached only when the head was accepted without an exception.
      ADD_FAILURE() << "no HeadError";
    } catch (const HeadError& e) {
      EXPECT_EQ(e.status(), tc.status) << e.what();
      EXPECT_STRNE(e.what(), "");
    }
  }
}

TEST_P(RequestHeadTest, HeadErrorCarriesTheRequestLine) {
  try {
    read("GET / HTTP/2.0\r\n\r\n");
    ADD_FAILURE() << "no HeadError";
  } catch (const HeadError& e) {
    // The refused line travels with the error, without its line end, although no RequestHead was
    // returned.
    EXPECT_EQ(e.request_line(), "GET / HTTP/2.0");
  }
}

TEST_P(RequestHeadTest, LineAndHeaderLimits) {
  // A line may take kMaxHeadLine bytes including its line end; one more is refused.
  const std::string target = "/" + std::string(kMaxHeadLine - 15, 'a');
  const std::string line = "GET " + target + " HTTP/1.1\n";
  ASSERT_EQ(line.size(), kMaxHeadLine);
  // The name, colon and blank take 7 bytes and the line end 2, hence the 9 subtracted. The request
  // line above ends in a single line feed instead, so both kinds of line end are counted against
  // the limit.
  const std::string header_line = "X-Big: " + std::string(kMaxHeadLine - 9, 'b') + "\r\n";
  ASSERT_EQ(header_line.size(), kMaxHeadLine);
  std::string headers;
  // Starts at 1 to make kMaxHeaders - 1 fields; together with X-Big the head holds exactly
  // kMaxHeaders.
  for (std::size_t i = 1; i < kMaxHeaders; ++i) headers += "X-H" + std::to_string(i) + ": v\r\n";

  auto head = read(line + header_line + headers + "\r\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->target, target);
  EXPECT_EQ(head->headers.size(), kMaxHeaders);
  EXPECT_EQ(head->headers[0].second.size(), kMaxHeadLine - 9);

  struct Case {
    const char* label;
    std::string input;
    int status;
  };
  // In the second case one more "b" after the 7-byte prefix gives kMaxHeadLine + 1 bytes. In the
  // third, X-Last is field number kMaxHeaders + 1.
  const Case cases[] = {
      {"request line one byte over", "GET /a" + line.substr(4), 414},
      {"header line one byte over", line + "X-Big: b" + header_line.substr(7) + "\r\n", 431},
      {"one header too many", line + header_line + headers + "X-Last: v\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    try {
      read(tc.input);
      ADD_FAILURE() << "no HeadError";
    } catch (const HeadError& e) {
      EXPECT_EQ(e.status(), tc.status) << e.what();
    }
  }
}

// The first byte of a request line is the dividing point. An end before it means that no request
// was made; an end anywhere from there to the closing blank line is a disconnect.
TEST_P(RequestHeadTest, EndOfStream) {
  struct Case {
    const char* label;
    std::string input;
    bool disconnected;  // false: nullopt (closed before a request)
  };
  const Case cases[] = {
      {"nothing", "", false},
      {"blank lines only", "\r\n\r\n", false},
      {"inside the request line", "GET /api/hea", true},
      {"after the request line", "GET / HTTP/1.1\r\n", true},
      {"inside a header", "GET / HTTP/1.1\r\nHost: x", true},
      {"before the blank line", "GET / HTTP/1.1\r\nHost: x\r\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    if (tc.disconnected) {
      EXPECT_THROW(read(tc.input), ClientDisconnected);
    } else {
      EXPECT_FALSE(read(tc.input).has_value());
    }
  }
}

// With one byte per read, line ends and folded lines are split across reads, so a parser that
// relies on finding a whole line in one read fails.
INSTANTIATE_TEST_SUITE_P(ReadSizes, RequestHeadTest, ::testing::Values(0u, 1u),
                         [](const auto& info) {
                           // The test framework accepts only letters, digits and underscores here,
                           // and each name must be unique within the suite.
                           return info.param == 0 ? std::string("WholeReads")
                                                  : std::string("OneByteReads");
                         });

}  // namespace
}  // namespace quellor::server::http
