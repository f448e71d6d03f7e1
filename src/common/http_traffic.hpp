// Byte counters of the HTTP layer, written by the server and read by the host telemetry monitor.
#pragma once

#include <atomic>
#include <cstdint>

namespace quellor {

struct HttpTraffic {
  std::atomic<std::uint64_t> bytes_sent{0};      // JSON and byte bodies, chunk data
  std::atomic<std::uint64_t> bytes_received{0};  // request bodies read by Content-Length
};

}  // namespace quellor
