// Reads a request body from arbitrary bytes and decodes it as the JSON routes do.
//
// Input: byte 0 chooses the framing (bits 0-1: none, Content-Length, chunked, both), a gzip
// Content-Encoding (bit 2), Expect: 100-continue (bit 3) and the bytes per socket read (bits
// 4-6, 0: as many as asked); bytes 1-2 are the Content-Length (big-endian); the rest is the
// stream after the head.
//
// Holds: faults surface only as ClientBadRequestError or ClientDisconnected; a Content-Length
// body is never longer than declared; gunzip never returns more than its cap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_text.hpp"
#include "fake_transport.hpp"
#include "fuzz_check.hpp"
#include "server/http/conn_reader.hpp"
#include "server/http/request.hpp"

using namespace quellor;
using namespace quellor::server::http;

namespace {

constexpr std::size_t kGunzipCap = 1 << 16;

void check_gunzip(const std::string& raw) {
  try {
    FUZZ_CHECK(gunzip(raw, kGunzipCap).size() <= kGunzipCap);
  } catch (const GunzipTooLarge&) {
  } catch (const std::runtime_error&) {
    // zlib refused the data.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned flags = data[0];
  const unsigned declared = (static_cast<unsigned>(data[1]) << 8) | data[2];
  std::optional<std::string> transfer_encoding, content_length, content_encoding;
  if (flags & 1u) content_length = std::to_string(declared);
  if (flags & 2u) transfer_encoding = "chunked";
  if (flags & 4u) content_encoding = "gzip";
  testing::FakeTransport transport(fuzz::text_of(data + 3, size - 3), (flags >> 4) & 7u);
  ConnReader reader(transport);
  RequestBody body(reader, transfer_encoding, content_length, (flags & 8u) != 0, nullptr);
  try {
    const std::string& raw = body.raw();
    if (content_length && !transfer_encoding) FUZZ_CHECK(raw.size() <= declared);
    check_gunzip(raw);
    const std::string text = decode_json_text(raw, content_encoding);
    parse_json_text(text);
  } catch (const ClientBadRequestError&) {
  } catch (const ClientDisconnected&) {
  }
  return 0;
}
