// Byte counters of the HTTP layer, read by the host telemetry monitor.
#pragma once

#include <atomic>
#include <cstdint>

namespace quellor::server::http {

struct HttpTraffic {
  std::atomic<std::uint64_t> bytes_sent{0};      // JSON and byte bodies, chunk data
  std::atomic<std::uint64_t> bytes_received{0};  // request bodies read by Content-Length
};

}  // namespace quellor::server::http
