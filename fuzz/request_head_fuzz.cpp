// Reads request heads, one after another as on a kept-alive connection, from arbitrary bytes.
// The first byte picks how many bytes each socket read hands over (0: as many as asked), so
// heads split at every point are read too.
//
// Holds: a head is answered or refused only with HeadError (a 4xx/5xx status),
// ClientBadRequestError or ClientDisconnected; a head that is read keeps the bounds of the
// reader (a method, at most kMaxHeaders fields, lines within kMaxHeadLine).
#include <cstddef>
#include <cstdint>

#include "fake_transport.hpp"
#include "fuzz_check.hpp"
#include "server/http/conn_reader.hpp"
#include "server/http/request_head.hpp"

using namespace quellor;
using namespace quellor::server::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  testing::FakeTransport transport(fuzz::text_of(data + 1, size - 1), data[0] % 8);
  ConnReader reader(transport);
  try {
    for (int i = 0; i < 16; ++i) {
      auto head = read_request_head(reader);
      if (!head) break;
      FUZZ_CHECK(!head->method.empty());
      FUZZ_CHECK(head->headers.size() <= kMaxHeaders);
      FUZZ_CHECK(head->request_line.size() <= kMaxHeadLine);
      for (const auto& [name, value] : head->headers) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.size() + value.size() <= kMaxHeadLine);
      }
    }
  } catch (const HeadError& e) {
    FUZZ_CHECK(e.status() >= 400 && e.status() <= 599);
  } catch (const ClientBadRequestError&) {
  } catch (const ClientDisconnected&) {
  }
  return 0;
}
