// A connected byte stream (plain TCP or TLS) as the request layer sees it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quellor::server::http {

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at most `n` bytes; returns 0 at end of stream. Throws ClientDisconnected on a reset
  // or any other socket error.
  virtual std::size_t read_some(char* buf, std::size_t n) = 0;
  // Writes all of `data`. Throws ClientDisconnected when the peer is gone.
  virtual void write_all(std::string_view data) = 0;
  // Half-closes the sending side (lingering close) and then closes the connection.
  virtual void close() = 0;
  // Peer IP without port.
  virtual std::string peer_ip() const = 0;
};

}  // namespace quellor::server::http
