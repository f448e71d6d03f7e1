// Message framing of requests: the heads whose body length could be read two ways are refused,
// chunk ends and trailers are read exactly, and gzip bodies inflate only up to the body limit.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "fake_transport.hpp"
#include "nodesim/gzip.hpp"
#include "server/http/framing.hpp"
#include "server/http/request.hpp"
#include "server/http/request_head.hpp"

namespace quellor::server::http {
namespace {

using quellor::testing::FakeTransport;

// Each call makes a complete gzip stream, so results can be joined end to end into one longer
// body, as the size test below does.
std::string gzip(const std::string& data) { return nodesim::gzip_compress(data); }

// Feeds the text through a fake connection and reads the head only. A HeadError passes through to
// the caller, which the refusal test relies on.
std::optional<RequestHead> read_head(const std::string& input) {
  FakeTransport transport(input);
  ConnReader reader(transport);
  return read_request_head(reader);
}

TEST(HeadFramingTest, AmbiguousFramingIsRefusedWith400) {
  struct Case {
    const char* label;
    // Raw header lines, each with its own CRLF; the test adds only the blank line that ends the
    // head.
    std::string fields;
    std::string message;
  };
  // Repeated fields are judged as one list joined with a comma and a space, so two Content-Length
  // lines of 5 and 6 give the same message as one line with "5, 6". A length next to a chunked
  // coding is refused in either order, even when the length is 0.
  const Case cases[] = {
      {"length and chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
       "Content-Length and Transfer-Encoding must not both be sent."},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "Content-Length and Transfer-Encoding must not both be sent."},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n",
       "Conflicting Content-Length values: 5, 6"},
      {"a list that disagrees", "Content-Length: 5, 6\r\n",
       "Conflicting Content-Length values: 5, 6"},
      {"negative length", "Content-Length: -1\r\n", "Invalid Content-Length header: -1"},
      {"signed length", "Content-Length: +1\r\n", "Invalid Content-Length header: +1"},
      {"not digits", "Content-Length: 1a\r\n", "Invalid Content-Length header: 1a"},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n",
       "Unsupported Transfer-Encoding: gzip, chunked"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "Unsupported Transfer-Encoding: chunked, chunked"},
      {"identity", "Transfer-Encoding: identity\r\n", "Unsupported Transfer-Encoding: identity"},
      {"empty coding", "Transfer-Encoding:\r\n", "Unsupported Transfer-Encoding: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string line = "POST /api/ingest HTTP/1.1";
    // A try block is used instead of EXPECT_THROW because the status, message and request line of
    // the error are all checked.
    try {
      read_head(line + "\r\nHost: x\r\n" + tc.fields + "\r\n");
      ADD_FAILURE() << "no HeadError";
    } catch (const HeadError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(std::string(e.what()), tc.message);
      // The error carries the request line without its CRLF, although the head as a whole was
      // refused.
      EXPECT_EQ(e.request_line(), line);
    }
  }
}

TEST(HeadFramingTest, UnambiguousFramingIsRead) {
  using Kind = BodyFraming::Kind;
  struct Case {
    const char* label;
    std::string fields;
    Kind kind;
    // The expected length is 0 for both None and Chunked, so only the kind tells those two apart.
    std::uint64_t length;
  };
  // A length of 0 counts as no body, and repeated lengths are accepted when they agree. A number
  // above 18446744073709551615 is held at that maximum; wrapping around could turn it into a
  // small, plausible length.
  const Case cases[] = {
      {"none", "", Kind::None, 0},
      {"zero", "Content-Length: 0\r\n", Kind::None, 0},
      {"length", "Content-Length: 12\r\n", Kind::Length, 12},
      {"equal repeated lengths", "Content-Length: 7\r\ncontent-length: 7\r\n", Kind::Length, 7},
      {"equal list", "Content-Length: 7, 7\r\n", Kind::Length, 7},
      {"chunked in any case", "transfer-encoding: CHUNKED\r\n", Kind::Chunked, 0},
      {"beyond 64 bits saturates", "Content-Length: 99999999999999999999999\r\n", Kind::Length,
       UINT64_MAX},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto head = read_head("POST / HTTP/1.1\r\n" + tc.fields + "\r\n");
    // The head is dereferenced below, so an empty result has to end the test here.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->framing.kind, tc.kind);
    EXPECT_EQ(head->framing.length, tc.length);
    EXPECT_TRUE(head->keep_alive);
  }
  // An HTTP/1.0 peer that sends a chunked body gets its answer, then the connection closes.
  auto old =
      read_head("POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->minor_version, 0);
  // The peer's own keep-alive request is overruled here, because chunked coding is not part of
  // HTTP/1.0.
  EXPECT_FALSE(old->keep_alive);
}

// The reader is built on the transport and the body on the reader. Members are initialized in
// declaration order, so these three have to stay in this order. The tests here use the default
// arguments, a chunked body whose framing does not pass through read_request_head.
struct Body {
  explicit Body(std::string input, std::optional<std::string> te = "chunked",
                std::optional<std::string> cl = std::nullopt)
      : transport(std::move(input)), reader(transport), body(reader, te, cl, false, nullptr) {}
  FakeTransport transport;
  ConnReader reader;
  RequestBody body;
};

// Bytes that follow the body on the same connection. They show whether the body reader stops
// exactly at its end, and they keep a refusal from being caused merely by input running out.
const std::string kNext = "GET /next HTTP/1.1\r\n";

TEST(ChunkedFramingTest, ChunkDataMustEndWithCrlf) {
  // In the first input the three bytes announced are followed by "XY" where CRLF belongs; in the
  // second, a bare LF stands there.
  for (const std::string input : {"3\r\nabcXY0\r\n\r\n", "3\r\nabc\n0\r\n\r\n"}) {
    SCOPED_TRACE(input);
    Body b(input + kNext);
    try {
      b.body.raw();
      ADD_FAILURE() << "no ClientBadRequestError";
    } catch (const ClientBadRequestError& e) {
      EXPECT_EQ(std::string(e.what()), "Chunk data is not followed by CRLF.");
    }
    // After broken framing nobody can tell where the next request begins, so the body must not
    // report itself as fully read.
    EXPECT_FALSE(b.body.consumed());
  }
}

TEST(ChunkedFramingTest, TrailerFieldsAreReadUpToTheBlankLine) {
  Body b("3\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n" + kNext);
  EXPECT_EQ(b.body.raw(), "abc");
  EXPECT_TRUE(b.body.consumed());
  EXPECT_EQ(b.reader.read_line(1000), kNext);  // no trailer field is left for the next request

  std::string endless = "0\r\n";
  // The loop runs from 0 through the limit plus 1, which makes two more trailer lines than the
  // limit.
  for (std::size_t i = 0; i <= RequestBody::kMaxTrailerLines + 1; ++i) endless += "X-A: 1\r\n";
  Body many(endless + "\r\n");
  EXPECT_THROW(many.body.raw(), ClientBadRequestError);
  // The value alone fills the line limit, so the five characters of "X-A: " push the line over it.
  Body long_line("0\r\nX-A: " + std::string(RequestBody::kMaxTrailerLine, 'a') + "\r\n\r\n");
  EXPECT_THROW(long_line.body.raw(), ClientBadRequestError);
}

TEST(GzipLimitTest, InflatingStopsAtTheCap) {
  const std::string small = gzip(std::string(1000, 'a'));
  EXPECT_EQ(gunzip(small, 1000).size(), 1000u);  // exactly the cap is allowed
  EXPECT_THROW(gunzip(small, 999), GunzipTooLarge);

  // 64 members of 64 MiB each: 4 GiB once inflated, about 4 MiB sent. Holding it all would not
  // fit in the test's memory; the cap stops after 50 MiB.
  const std::string member = gzip(std::string(64u << 20, '\0'));
  std::string bomb;
  // Gzip members placed one after another form one valid stream, so a single compressed member is
  // enough to describe the whole 4 GiB.
  for (int i = 0; i < 64; ++i) bomb += member;
  // Keeps the sent size small, so that the refusals below come from the inflated size.
  ASSERT_LT(bomb.size(), 8u << 20);
  EXPECT_THROW(gunzip(bomb, 1u << 20), GunzipTooLarge);
  try {
    // The same body on the request path: here the overflow must surface as a client error with a
    // readable message, not as GunzipTooLarge.
    decode_json_text(bomb, "gzip");
    ADD_FAILURE() << "no ClientBadRequestError";
  } catch (const ClientBadRequestError& e) {
    EXPECT_EQ(std::string(e.what()), "Decompressed request body exceeds 50 MB limit.");
  }
}

TEST(GzipLimitTest, BodiesJustOverTheLimitAreRefusedAndUpToItAccepted) {
  // 50 * 1024 * 1024 bytes, the limit that the error message calls 50 MB.
  const std::size_t limit = 52'428'800;
  // The two brackets and limit - 2 spaces make exactly the limit. Spaces are legal JSON
  // whitespace, so the text still parses to an empty array.
  const std::string padded_ok = "[" + std::string(limit - 2, ' ') + "]";
  // No encoding is given here, so the gzip data has to be recognized from the body itself.
  EXPECT_EQ(decode_json_body(gzip(padded_ok), std::nullopt), Json::array());
  // One space more than above, so the text is a single byte over the limit.
  const std::string padded_over = "[" + std::string(limit - 1, ' ') + "]";
  try {
    decode_json_body(gzip(padded_over), "gzip");
    ADD_FAILURE() << "no ClientBadRequestError";
  } catch (const ClientBadRequestError& e) {
    EXPECT_EQ(std::string(e.what()), "Decompressed request body exceeds 50 MB limit.");
  }
}

}  // namespace
}  // namespace quellor::server::http
