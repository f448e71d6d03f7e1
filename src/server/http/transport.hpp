// A connected byte stream (plain TCP or TLS) as the request layer sees it, with the time limits
// that keep a stalled peer from holding its connection thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quellor::server::http {

using Clock = std::chrono::steady_clock;

// A read or write gave up at its time limit. The connection is then closed like a lost one.
class ConnectionTimeout : public ClientDisconnected {
 public:
  using ClientDisconnected::ClientDisconnected;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at most `n` bytes; returns 0 at end of stream. Throws ClientDisconnected on a reset
  // or any other socket error, ConnectionTimeout when the read limits below pass first.
  virtual std::size_t read_some(char* buf, std::size_t n) = 0;
  // Writes all of `data`. Throws ClientDisconnected when the peer is gone, ConnectionTimeout
  // when the write limit passes without a byte going out.
  virtual void write_all(std::string_view data) = 0;
  // Half-closes the sending side (lingering close) and then closes the connection.
  virtual void close() = 0;
  // Peer IP without port.
  virtual std::string peer_ip() const = 0;

  // Limits of the reads that follow: none passes `deadline`, and with a non-zero `idle` none
  // waits longer than that for its next byte. Clock::time_point::max() and 0: no limit.
  void set_read_limits(Clock::time_point deadline, Clock::duration idle) {
    read_deadline_ = deadline;
    read_idle_ = idle;
  }
  // Limit of the writes that follow: a write fails when this passes without any byte going out.
  // 0: no limit.
  void set_write_idle(Clock::duration idle) { write_idle_ = idle; }

 protected:
  // The moment the read starting now gives up; Clock::time_point::max() without a limit.
  Clock::time_point read_give_up() const {
    if (read_idle_ <= Clock::duration::zero()) return read_deadline_;
    return std::min(read_deadline_, Clock::now() + read_idle_);
  }
  // The moment a write waiting from now gives up; Clock::time_point::max() without a limit.
  Clock::time_point write_give_up() const {
    return write_idle_ > Clock::duration::zero() ? Clock::now() + write_idle_
                                                 : Clock::time_point::max();
  }

 private:
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::duration read_idle_ = Clock::duration::zero();
  Clock::duration write_idle_ = Clock::duration::zero();
};

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) or `give_up` passes. Returns false at
// the time limit; a poll error other than EINTR counts as ready (the next call reports it).
bool wait_ready(int fd, short events, Clock::time_point give_up);

}  // namespace quellor::server::http
