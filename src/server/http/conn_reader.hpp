// Buffered reading from one connection. Request heads and raw body bytes share one buffer, so the
// bytes of a pipelined next request are never lost.
#pragma once

#include <string>

#include "server/http/transport.hpp"

namespace quellor::server::http {

// read_exact commits this much to a long read at first, and grows the buffer by the factor each
// time it is full.
inline constexpr std::size_t kFirstBodyBuffer = 64 * 1024;
inline constexpr std::size_t kBodyGrowthFactor = 4;

class ConnReader {
 public:
  explicit ConnReader(Transport& t) : t_(t) {}

  // Reads up to and including the next '\n', or `max` bytes, whichever comes first; "" at end
  // of stream. Throws ClientDisconnected on socket errors.
  std::string read_line(std::size_t max);
  // Reads exactly `n` bytes, or fewer when the stream ends first. The result grows with the
  // bytes received (from kFirstBodyBuffer, by kBodyGrowthFactor), never to `n` ahead of them.
  std::string read_exact(std::size_t n);
  // Reads and throws away `n` bytes; returns false when the stream ended first.
  bool discard(std::size_t n);
  // Waits until at least one byte is buffered; false at end of stream.
  bool await_data() { return buffered() > 0 || fill(); }
  // Whether bytes have been received and not yet taken.
  bool has_buffered() const { return buffered() > 0; }

  Transport& transport() { return t_; }

 private:
  std::size_t buffered() const { return buf_.size() - pos_; }
  bool fill();  // reads more into the buffer; false at end of stream

  Transport& t_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace quellor::server::http
