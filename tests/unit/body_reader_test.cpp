// Request bodies: query strings, chunked and Content-Length reading with their limits,
// 100-continue, pipelining, and JSON decoding (gzip, BOM, invalid UTF-8, error texts).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "fake_transport.hpp"
#include "nodesim/gzip.hpp"
#include "server/http/request.hpp"

namespace quellor::server::http {
namespace {

using quellor::testing::FakeTransport;

// 50 MiB (50 * 1024 * 1024), the largest body that is accepted. In hexadecimal it is 3200000, so
// that chunk size line below declares exactly the limit and 3200001 declares one byte more.
constexpr std::size_t kLimit = 52'428'800;

// Each call yields one complete gzip member, so joining two results gives a valid multi-member
// stream.
std::string gzip(const std::string& data) { return nodesim::gzip_compress(data); }

// n counts copies of s, not bytes: with a two-byte character such as "\xC3\xA9", n is the number
// of characters and the result is 2 * n bytes long. Zero or a negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Query strings

TEST(ParseQueryTest, Cases) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    Map expected;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}}},        // the first value counts
      {"node_id=", {}},                 // an empty value counts as absent
      {"a=&a=2", {{"a", "2"}}},         // ... so a later value is the first one
      {"q=a+b%20c", {{"q", "a b c"}}},  // '+' is a space
      {"a+b=1", {{"a b", "1"}}},        // also in names
      {"x=1%2B1", {{"x", "1+1"}}},      // an escaped plus stays a plus
      {"n=%E2%82%AC", {{"n", "\xE2\x82\xAC"}}},
      {"x=%zz", {{"x", "%zz"}}},   // malformed escapes are kept
      {"flag&a=1", {{"a", "1"}}},  // a name without '=' carries no value
      {"&&a=1&", {{"a", "1"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"A=1&a=2", {{"A", "1"}, {"a", "2"}}},  // names are case-sensitive
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    // Comparing whole maps also proves absence: for "node_id=" an entry holding an empty value
    // would fail against the expected empty map.
    EXPECT_EQ(parse_query(tc.query), tc.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Raw body reading. Every case runs with whole reads and with one byte per read.

struct BodyFixture {
  // Members are built in declaration order, not in the order of this list. The reader takes the
  // transport, and the body takes the reader and the address of the traffic counters, so the body
  // has to stay the last member and the transport has to stay ahead of the reader. A per_read of 0
  // hands over as much as each read asks for.
  BodyFixture(std::string input, std::size_t per_read, std::optional<std::string> te,
              std::optional<std::string> cl, bool expect_continue = false)
      : transport(std::move(input), per_read),
        reader(transport),
        body(reader, std::move(te), std::move(cl), expect_continue, &traffic) {}
  FakeTransport transport;
  ConnReader reader;
  HttpTraffic traffic;
  RequestBody body;
};

// The parameter is the most bytes one transport read may return, with 0 for no such cap. Reading a
// byte at a time splits size lines, CRLF pairs and data across reads, so the results must not
// depend on how the bytes happen to arrive.
class BodyReaderTest : public ::testing::TestWithParam<std::size_t> {};

// Placed right after a body to stand for a pipelined request. Getting this line back whole shows
// that the body reader stopped at the right byte, neither short of the body's end nor past it.
const std::string kNext = "GET /next HTTP/1.1\r\n";

TEST_P(BodyReaderTest, ChunkedBodies) {
  struct Case {
    const char* label;
    std::string te;
    std::string input;
    std::string expected;
  };
  // "00A" is hexadecimal for 10, hence ten digits of data. The binary case passes its length
  // because the text holds a NUL that would otherwise end it: 3 bytes of size line, 4 of data, 2
  // of CRLF and 5 for the last chunk make 14. A stream that ends between chunks still yields what
  // came before, while one that ends inside a chunk throws, as StreamEndingInsideTheBody shows.
  const Case cases[] = {
      {"two chunks", "chunked", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"extensions ignored", "chunked", "5;name=val\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"upper-case hex, leading zeros", "chunked", "00A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"lower-case hex", "chunked", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"white space around the size", "chunked", " 5 \t\r\nhello\r\n0\r\n\r\n", "hello"},
      {"empty size lines skipped", "chunked", "\r\n5\r\nhello\r\n\r\n0\r\n\r\n", "hello"},
      {"binary data with CRLF inside", "chunked", std::string("4\r\n\r\n\0\xFF\r\n0\r\n\r\n", 14),
       std::string("\r\n\0\xFF", 4)},
      {"any case", "Chunked", "3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"stream ends before the last chunk", "chunked", "5\r\nhello\r\n", "hello"},
      {"empty", "chunked", "0\r\n\r\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    BodyFixture f(tc.input, GetParam(), tc.te, std::nullopt);
    EXPECT_EQ(f.body.raw(), tc.expected);
  }
}

TEST_P(BodyReaderTest, ChunkedBodyLeavesTheNextRequestUnread) {
  BodyFixture f("5\r\nhello\r\n0\r\n\r\n" + kNext, GetParam(), "chunked", std::nullopt);
  // The headers alone decide declared(); consumed() turns true only once raw() has read the body
  // to its end.
  EXPECT_TRUE(f.body.declared());
  EXPECT_FALSE(f.body.consumed());
  EXPECT_EQ(f.body.raw(), "hello");
  EXPECT_TRUE(f.body.consumed());
  // The blank line after the zero chunk belongs to the body. Were it left behind, this would
  // return "\r\n" instead of the next request line.
  EXPECT_EQ(f.reader.read_line(1000), kNext);
}

// Framing that two parties could read differently is neither read nor skipped: the request is
// refused and the connection cannot carry another one.
TEST_P(BodyReaderTest, AmbiguousFramingIsRefused) {
  struct Case {
    std::optional<std::string> te, cl;
    std::string message;
  };
  // A length of "0" next to chunked is refused just like "2", because the rule looks at the
  // presence of both headers and not at their values. The message repeats the header as it was
  // sent, with its capitals.
  const Case cases[] = {
      {"chunked", "2", "Content-Length and Transfer-Encoding must not both be sent."},
      {"chunked", "0", "Content-Length and Transfer-Encoding must not both be sent."},
      {"gzip, Chunked", std::nullopt, "Unsupported Transfer-Encoding: gzip, Chunked"},
      {"identity", "3", "Unsupported Transfer-Encoding: identity"},
      {std::nullopt, "3, 4", "Conflicting Content-Length values: 3, 4"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    // The input is a well-formed chunked body, so nothing in the bytes themselves could cause the
    // refusal; it has to come from the headers.
    BodyFixture f("3\r\nabc\r\n0\r\n\r\n" + kNext, GetParam(), tc.te, tc.cl);
    EXPECT_TRUE(f.body.declared());
    // The whole input is far below the 1 MiB allowed here, so size is not the reason for the
    // answer: with unclear framing there is no known end to skip to.
    EXPECT_FALSE(f.body.drainable(1 << 20));
    try {
      // A try block is used instead of EXPECT_THROW because the text of the error is checked too.
      // ADD_FAILURE does not end the test, so the checks after the catch still run when nothing is
      // thrown.
      f.body.raw();
      ADD_FAILURE() << "no ClientBadRequestError";
    } catch (const ClientBadRequestError& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
    // After a refusal the body must not count as consumed, or the caller could take the unread
    // body bytes for the start of the next request.
    EXPECT_FALSE(f.body.consumed());
    EXPECT_EQ(f.transport.reads(), 0);
  }
}

TEST_P(BodyReaderTest, ChunkedFaults) {
  struct Case {
    const char* label;
    std::string input;
    std::string message;
  };
  // A size too large for 64 bits, such as 24 hex digits (96 bits), has to be reported as over the
  // limit and not as malformed; the sign is likewise recognised however many digits follow it. The
  // limit applies to the running total: 1 byte plus 0x3200000 is one byte too many, although that
  // second chunk alone would be allowed. A fault in a later chunk discards the data already read,
  // since raw() throws instead of returning "hello".
  const Case cases[] = {
      {"not hex", "zz\r\n", "Invalid chunk size in Transfer-Encoding: zz"},
      {"not hex before an extension", "zz;a=b\r\n", "Invalid chunk size in Transfer-Encoding: zz"},
      {"trimmed text is shown", "  5g \r\nhello\r\n",
       "Invalid chunk size in Transfer-Encoding: 5g"},
      {"fault in a later chunk", "5\r\nhello\r\nxyz\r\n",
       "Invalid chunk size in Transfer-Encoding: xyz"},
      {"size line cut at 64 bytes", std::string(70, 'f') + "\r\n",
       "Chunked request body exceeds 50 MB limit."},
      {"negative", "-5\r\nhello\r\n", "Negative chunk size in Transfer-Encoding."},
      {"large negative", "-fffffffffffffffffffff\r\n", "Negative chunk size in Transfer-Encoding."},
      {"one chunk over the limit", "3200001\r\n", "Chunked request body exceeds 50 MB limit."},
      {"total over the limit", "1\r\na\r\n3200000\r\n",
       "Chunked request body exceeds 50 MB limit."},
      {"huge size", "ffffffffffffffffffffffff\r\n", "Chunked request body exceeds 50 MB limit."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    BodyFixture f(tc.input, GetParam(), "chunked", std::nullopt);
    try {
      f.body.raw();
      ADD_FAILURE() << "no ClientBadRequestError";
    } catch (const ClientBadRequestError& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
    // This holds even where a first chunk was read without trouble: a body that failed halfway
    // leaves the connection at no usable position.
    EXPECT_FALSE(f.body.consumed());
  }
}

TEST_P(BodyReaderTest, ContentLengthBodies) {
  struct Case {
    const char* label;
    std::optional<std::string> content_length;
    std::string expected;
    bool reads_nothing;
  };
  // "5, 5" counts as a single 5 because its parts agree, whereas "3, 4" is refused in
  // AmbiguousFramingIsRefused. An empty header value means no body, the same as an absent header.
  const Case cases[] = {
      {"absent", std::nullopt, "", true},
      {"empty", "", "", true},
      {"zero", "0", "", true},
      {"equal values in a list", "5, 5", "hello", false},
      {"five bytes", "5", "hello", false},
      {"padded number", " 5 ", "hello", false},
      {"all of it", "9", "hello wor", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    BodyFixture f("hello world", GetParam(), std::nullopt, tc.content_length);
    EXPECT_EQ(f.body.raw(), tc.expected);
    EXPECT_TRUE(f.body.consumed());
    // Only body bytes are counted: with a length of 5 the counter is 5, although the client sent
    // 11 bytes.
    EXPECT_EQ(f.traffic.bytes_received.load(), tc.expected.size());
    if (tc.reads_nothing) {
      // A read for a body that was not announced would leave a real connection waiting for bytes
      // that may not come. This check has to stand before the read_exact below, which does read
      // from the transport.
      EXPECT_EQ(f.transport.reads(), 0);
    }
    // Asks for more than is left, so it returns whatever the body did not take: "ld" after a
    // length of 9, and the full "hello world" after a length of 0.
    EXPECT_EQ(f.reader.read_exact(100), std::string("hello world").substr(tc.expected.size()));
  }
}

TEST_P(BodyReaderTest, ContentLengthFaults) {
  struct Case {
    std::string content_length;
    std::string message;
  };
  // 52428801 is one byte over the limit; 9223372036854775808 is 2^63 and 18446744073709551616 is
  // 2^64, the first values that no longer fit a signed and an unsigned 64-bit integer. Only plain
  // digits with blanks around them count as a number, so "+5" is malformed, and a huge value is
  // reported as malformed too when a sign or a letter is part of it. The message quotes the header
  // untrimmed, which is why the padded case has two spaces after the colon.
  const Case cases[] = {
      {"abc", "Invalid Content-Length header: abc"},
      {"5.0", "Invalid Content-Length header: 5.0"},
      {"1e3", "Invalid Content-Length header: 1e3"},
      {"52428801", "Request body exceeds 50 MB limit."},
      {"99999999999999999", "Request body exceeds 50 MB limit."},
      // Beyond 64 bits it is still a number over the limit, not a malformed header.
      {"9223372036854775808", "Request body exceeds 50 MB limit."},
      {"18446744073709551616", "Request body exceeds 50 MB limit."},
      {" +99999999999999999999999999 ",
       "Invalid Content-Length header:  +99999999999999999999999999 "},
      // A negative length once read as "no body", and the body as the next request.
      {"-5", "Invalid Content-Length header: -5"},
      {"-99999999999999999999", "Invalid Content-Length header: -99999999999999999999"},
      {"+5", "Invalid Content-Length header: +5"},
      {"0x10", "Invalid Content-Length header: 0x10"},
      {"99999999999999999999x", "Invalid Content-Length header: 99999999999999999999x"},
      {"+-99999999999999999999", "Invalid Content-Length header: +-99999999999999999999"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_length);
    // The client waits for "100 Continue"; a refused body is never asked for or read.
    BodyFixture f(std::string(64, 'x'), GetParam(), std::nullopt, tc.content_length, true);
    try {
      f.body.raw();
      ADD_FAILURE() << "no ClientBadRequestError";
    } catch (const ClientBadRequestError& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
    // 64 bytes were ready to be read, so zero reads means that the header was judged before the
    // transport was touched.
    EXPECT_EQ(f.transport.reads(), 0);
    EXPECT_EQ(f.traffic.bytes_received.load(), 0u);
  }
}

TEST_P(BodyReaderTest, StreamEndingInsideTheBody) {
  // Three of ten bytes arrive in both cases, as the chunk size "a" is hexadecimal for 10. The cut
  // is reported as ClientDisconnected, not as a bad request and not as a shorter body.
  BodyFixture cl("abc", GetParam(), std::nullopt, "10");
  EXPECT_THROW(cl.body.raw(), ClientDisconnected);
  BodyFixture chunked("a\r\nabc", GetParam(), "chunked", std::nullopt);
  EXPECT_THROW(chunked.body.raw(), ClientDisconnected);
}

TEST_P(BodyReaderTest, ExpectContinueIsAnsweredBeforeReading) {
  struct Case {
    const char* label;
    std::optional<std::string> te, cl;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"content length", std::nullopt, "5", "hello" + kNext, "hello"},
      {"chunked", "chunked", std::nullopt, "5\r\nhello\r\n0\r\n\r\n" + kNext, "hello"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    BodyFixture f(tc.input, GetParam(), tc.te, tc.cl, /*expect_continue=*/true);
    EXPECT_EQ(f.transport.written(), "");  // nothing until the body is wanted
    EXPECT_EQ(f.body.raw(), tc.expected);
    EXPECT_EQ(f.transport.written(), "HTTP/1.1 100 Continue\r\n\r\n");
    // The order matters: the client holds its body back until the interim response arrives, so a
    // server that read first would wait for the client while the client waits for it.
    EXPECT_EQ(f.transport.bytes_read_at_first_write(), 0u);
    // The second call has to return the stored body. Reading again would take bytes from the next
    // request, which the read_line below would notice.
    EXPECT_EQ(f.body.raw(), tc.expected);  // read once; the answer is not repeated
    EXPECT_EQ(f.transport.written(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(f.reader.read_line(1000), kNext);
  }
  // Without the expectation nothing may be written, because the client would not be waiting for an
  // interim response.
  BodyFixture plain("hello", GetParam(), std::nullopt, "5", /*expect_continue=*/false);
  EXPECT_EQ(plain.body.raw(), "hello");
  EXPECT_EQ(plain.transport.written(), "");
}

// The lambda supplies the suffix of each test name; gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(ReadSizes, BodyReaderTest, ::testing::Values(0u, 1u),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("WholeReads")
                                                  : std::string("OneByteReads");
                         });

// The limit is inclusive: kLimit bytes pass here, while one byte more is refused in the fault
// tests above. These are plain tests with whole reads, since a byte at a time would take more than
// 52 million reads per body.
TEST(BodyLimitTest, ExactlyTheLimitIsRead) {
  const std::string big(kLimit, 'z');
  BodyFixture cl(big + kNext, 0, std::nullopt, std::to_string(kLimit));
  EXPECT_EQ(cl.body.raw().size(), kLimit);
  EXPECT_EQ(cl.traffic.bytes_received.load(), kLimit);
  EXPECT_EQ(cl.reader.read_line(1000), kNext);

  // 3200000 in hexadecimal is kLimit, so a single chunk may fill the limit on its own.
  BodyFixture chunked("3200000\r\n" + big + "\r\n0\r\n\r\n", 0, "chunked", std::nullopt);
  EXPECT_EQ(chunked.body.raw().size(), kLimit);
}

// Records, for every read, the buffer the reader offered and how many bytes it had been handed
// before: the reader's memory for a body shows in the buffers it offers.
class OfferRecordingTransport : public FakeTransport {
 public:
  using FakeTransport::FakeTransport;
  std::size_t read_some(char* buf, std::size_t n) override {
    // Recorded before forwarding, so bytes_read() still excludes the bytes that this read is about
    // to deliver.
    offers.push_back({n, bytes_read()});
    return FakeTransport::read_some(buf, n);
  }
  struct Offer {
    std::size_t size;
    std::size_t received_before;
  };
  std::vector<Offer> offers;
};

// A head may declare the whole limit and send next to nothing; memory is committed for the bytes
// that arrive (a first buffer, then growing with what came), never for the declaration.
TEST(BodyLimitTest, MemoryFollowsTheBytesThatArrive) {
  struct Case {
    const char* label;
    std::string before_data;  // chunk size line, if any
    std::size_t sent;         // body bytes the client sends before it stops
    std::size_t per_read;     // 0: whatever the offered buffer takes
    std::optional<std::string> te, cl;
  };
  // The trickling case needs at least 350 reads (3145728 bytes at 9000 each), which takes the
  // buffer through several sizes; the 650-byte cases stop almost at once, although their heads
  // declare 50 MiB.
  const Case cases[] = {
      {"declared limit, 650 bytes sent", "", 650, 0, std::nullopt, std::to_string(kLimit)},
      {"declared limit, 3 MiB trickling in", "", 3 << 20, 9000, std::nullopt,
       std::to_string(kLimit)},
      {"one chunk of the limit, 650 bytes sent", "3200000\r\n", 650, 0, "chunked", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string input = tc.before_data + std::string(tc.sent, 'x');
    OfferRecordingTransport t(input, tc.per_read);
    ConnReader reader(t);
    HttpTraffic traffic;
    RequestBody body(reader, tc.te, tc.cl, false, &traffic);
    // The client stops short of what it declared, so reading ends in a disconnect; the byte count
    // below confirms that everything it did send was taken first.
    EXPECT_THROW(body.raw(), ClientDisconnected);
    EXPECT_EQ(t.bytes_read(), input.size());
    // Without any recorded offer the loop below would check nothing and pass.
    ASSERT_FALSE(t.offers.empty());
    // Bytes of the chunk size line are not body data: "3200000\r\n" is 9 bytes long and must not
    // justify a larger buffer.
    const std::size_t head = tc.before_data.size();
    for (const auto& offer : t.offers) {
      // The comparison guards an unsigned subtraction. On the first read 0 - 9 would wrap to a
      // huge number, and the bound below would then accept a buffer of any size.
      const std::size_t body_received =
          offer.received_before > head ? offer.received_before - head : 0;
      // If a buffer filled with r bytes grows to kBodyGrowthFactor * r, the new free room is
      // (kBodyGrowthFactor - 1) * r. The first buffer is the floor, because nothing has arrived
      // yet to measure by.
      EXPECT_LE(offer.size, std::max(kFirstBodyBuffer, (kBodyGrowthFactor - 1) * body_received))
          << "offered " << offer.size << " after " << offer.received_before << " bytes";
    }
  }
}

// Growing in steps keeps every byte in place and the next request intact.
TEST(BodyLimitTest, BodiesGrownInStepsArriveWhole) {
  std::string big;
  // Five first buffers and a bit need more than one growth step, and the odd 123 keeps the end off
  // a buffer boundary. The letters run a, p, e and so on, since 7919 % 26 is 15, and go through
  // the whole alphabet before repeating, so lost or swapped bytes show up where a run of one
  // letter would hide them.
  for (std::size_t i = 0; i < 5 * kFirstBodyBuffer + 123; ++i) {
    big.push_back(static_cast<char>('a' + (i * 7919) % 26));
  }
  // 0 fills every offered buffer, 1000 ends reads at points unrelated to the buffer sizes, and
  // 65537 is one more than 64 KiB.
  for (std::size_t per_read : {0u, 1000u, 65537u}) {
    SCOPED_TRACE(per_read);
    // The two extra bytes in front count towards the declared length, hence big.size() + 2.
    BodyFixture f("xy" + big + kNext, per_read, std::nullopt, std::to_string(big.size() + 2));
    EXPECT_EQ(f.body.raw(), "xy" + big);
    EXPECT_EQ(f.reader.read_line(1000), kNext);
  }
}

// ---------------------------------------------------------------------------------------------
// JSON decoding

TEST(DecodeJsonBodyTest, Accepted) {
  const std::string json = R"({"node_id":"rx-1","n":[1,2.5]})";
  const Json expected = Json::parse(json);
  struct Case {
    const char* label;
    std::string raw;
    std::optional<std::string> encoding;
    Json expected;
  };
  // Neither half is valid JSON by itself, so the members have to be decompressed and joined before
  // parsing; stopping after the first would leave an unfinished object.
  std::string two_members = gzip(R"({"node_id":"rx-1",)") + gzip(R"("n":[1,2.5]})");
  // An empty or blank body decodes to an empty object instead of failing, even with gzip named.
  // The magic bytes decide as well as the header, so compressed data is unpacked under "identity"
  // too. The byte 0xFF cannot occur in UTF-8 and turns into U+FFFD, written EF BF BD. The literals
  // around it are split because "\xFFb" would read the b as another hex digit.
  const Case cases[] = {
      {"empty", "", std::nullopt, Json::object()},
      {"empty with gzip header", "", "gzip", Json::object()},
      {"blank", " \r\n\t ", std::nullopt, Json::object()},
      {"byte-order mark only", "\xEF\xBB\xBF", std::nullopt, Json::object()},
      {"byte-order mark and blanks", "\xEF\xBB\xBF \n", std::nullopt, Json::object()},
      {"object", json, std::nullopt, expected},
      {"surrounding blanks", "\n  " + json + " \r\n", std::nullopt, expected},
      {"byte-order mark", "\xEF\xBB\xBF" + json, std::nullopt, expected},
      {"array", "[1,2]", std::nullopt, Json::array({1, 2})},
      {"gzip by header", gzip(json), "gzip", expected},
      {"gzip by header, any case", gzip(json), "x-GZIP", expected},
      {"gzip by magic bytes", gzip(json), std::nullopt, expected},
      {"gzip with other coding named", gzip(json), "identity", expected},
      {"gzip, two members", two_members, std::nullopt, expected},
      {"gzip of blanks", gzip("  \n "), "gzip", Json::object()},
      {"gzip of byte-order mark and json", gzip("\xEF\xBB\xBF" + json), std::nullopt, expected},
      {"invalid UTF-8 replaced",
       "{\"name\":\"a\xFF"
       "b\"}",
       std::nullopt,
       Json{{"name",
             "a\xEF\xBF\xBD"
             "b"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(decode_json_body(tc.raw, tc.encoding), tc.expected);
  }
}

TEST(DecodeJsonBodyTest, MalformedGzip) {
  const std::string good = gzip(R"({"a":1})");
  struct Case {
    const char* label;
    std::string raw;
    std::optional<std::string> encoding;
  };
  // A gzip stream starts with a header of at least 10 bytes and ends with 8 bytes of checksum and
  // length. Cutting off 6 therefore damages only that trailer, and the missing check alone must
  // fail the body. The corrupted case overwrites bytes 12 to 19 and keeps the total length. When
  // the header names gzip, plain JSON is refused and not parsed as a fallback.
  const Case cases[] = {
      {"magic bytes then garbage", std::string("\x1F\x8B") + "not really gzip", std::nullopt},
      {"header on plain json", R"({"a":1})", "gzip"},
      {"truncated", good.substr(0, good.size() - 6), std::nullopt},
      {"header only", good.substr(0, 10), "gzip"},
      {"corrupted data", good.substr(0, 12) + std::string(8, '\xAA') + good.substr(20),
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    try {
      decode_json_body(tc.raw, tc.encoding);
      ADD_FAILURE() << "no ClientBadRequestError";
    } catch (const ClientBadRequestError& e) {
      const std::string msg = e.what();
      // rfind with position 0 can only match at the very start, so this tests for a prefix; the
      // next check requires a reason after it.
      EXPECT_EQ(msg.rfind("Malformed gzip body: ", 0), 0u) << msg;
      EXPECT_GT(msg.size(), std::string("Malformed gzip body: ").size()) << msg;
    }
  }
}

TEST(DecodeJsonBodyTest, MalformedJsonMessage) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* label;
    std::string raw;
    std::string preview;
  };
  // The preview is cut by characters: "x" and 250 two-byte characters shrink to "x" and 179 of
  // them, which is 180 characters but 359 bytes. The leading single byte makes a cut at byte 180
  // fall inside a character, so counting bytes would give a visibly different preview. For gzip
  // the preview shows the unpacked text.
  const Case cases[] = {
      {"short", "{bad", "{bad"},
      {"preview of the trimmed text", "  \r\n{\"a\": }\n ", "{\"a\": }"},
      {"trailing garbage", "{} x", "{} x"},
      {"byte-order mark dropped", "\xEF\xBB\xBF{oops", "{oops"},
      {"invalid UTF-8 replaced", "\xFF", "\xEF\xBF\xBD"},
      {"180 ASCII characters", std::string(300, 'x'), std::string(180, 'x')},
      {"180 characters, not bytes", "x" + repeat(e_acute, 250), "x" + repeat(e_acute, 179)},
      {"exactly 180 characters", "y" + repeat(e_acute, 179), "y" + repeat(e_acute, 179)},
      {"gzip body", gzip("[1,,2]"), "[1,,2]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    try {
      decode_json_body(tc.raw, std::nullopt);
      ADD_FAILURE() << "no ClientBadRequestError";
    } catch (const ClientBadRequestError& e) {
      const std::string msg = e.what();
      const std::string head = "Malformed JSON: ";
      const std::string tail = " (body preview: " + tc.preview + ")";
      // Also protects the subtraction below: with a message shorter than the tail, msg.size() -
      // tail.size() would wrap and substr would throw.
      ASSERT_GT(msg.size(), head.size() + tail.size()) << msg;  // a reason in between
      EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
      EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
      // The JSON library starts its own messages with this tag; the text sent to clients must not
      // contain it.
      EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Request accessors

struct RequestFixture {
  // The headers must be in the request before the body is created, because its framing is looked
  // up through req.header. That is why the body is a pointer filled in here and not a member built
  // in the list above. The request gets only a plain pointer, and the fixture keeps ownership. No
  // traffic counters are passed.
  RequestFixture(std::string raw_body, std::vector<std::pair<std::string, std::string>> headers)
      : transport(std::move(raw_body)), reader(transport) {
    req.method = "POST";
    req.headers = std::move(headers);
    body = std::make_unique<RequestBody>(reader, req.header("Transfer-Encoding"),
                                         req.header("Content-Length"), false, nullptr);
    req.body = body.get();
  }
  FakeTransport transport;
  ConnReader reader;
  Request req;
  std::unique_ptr<RequestBody> body;
};

TEST(RequestTest, ReadJsonObjectNeedsAnObject) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The empty body passes because it decodes to an empty object; null is valid JSON but not an
  // object, so it is refused.
  const Case cases[] = {
      {"[1,2]", false}, {"3", false},        {"\"text\"", false},
      {"null", false},  {"{\"a\":1}", true}, {"", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // The name is in lower case on purpose: the fixture asks for "Content-Length", so the body is
    // found only if the lookup ignores case.
    RequestFixture f(tc.body, {{"content-length", std::to_string(tc.body.size())}});
    if (tc.ok) {
      EXPECT_TRUE(f.req.read_json_object().is_object());
    } else {
      try {
        f.req.read_json_object();
        ADD_FAILURE() << "no ClientBadRequestError";
      } catch (const ClientBadRequestError& e) {
        EXPECT_EQ(std::string(e.what()), "JSON request body must be an object.");
      }
    }
  }
}

TEST(RequestTest, ReadJsonBodyUsesContentEncodingAndChunking) {
  const std::string gz = gzip(R"({"k":"v"})");
  char size[16];
  // The chunk size is the compressed length in hexadecimal, not the length of the JSON text.
  std::snprintf(size, sizeof size, "%zx", gz.size());
  // Two layers lie on top of each other: the chunk framing has to come off first, and only then do
  // the bytes form a gzip stream. Joining std::string objects keeps any NUL bytes in the
  // compressed data.
  RequestFixture f(std::string(size) + "\r\n" + gz + "\r\n0\r\n\r\n",
                   {{"TRANSFER-ENCODING", "chunked"}, {"content-encoding", "gzip"}});
  EXPECT_EQ(f.req.read_json_body(), Json({{"k", "v"}}));
}

TEST(RequestTest, HeaderAndParamLookup) {
  Request req;
  req.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", "a"}, {"x-api-key", "b"}};
  req.query = parse_query("limit=5&node_id=");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("X-API-KEY"), "a");  // the first of that name
  // A name that is merely the beginning of a stored one must not match.
  EXPECT_EQ(req.header("X-Api"), std::nullopt);
  EXPECT_EQ(req.param("limit"), "5");
  // An empty value was already dropped by parse_query, so "node_id=" looks the same as a parameter
  // that was not sent.
  EXPECT_EQ(req.param("node_id"), std::nullopt);
  EXPECT_EQ(req.param("missing"), std::nullopt);
}

}  // namespace
}  // namespace quellor::server::http
