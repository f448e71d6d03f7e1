// Time and count limits of a listener's connections: how long a peer may take to send a request
// head or a body, how long an idle kept-alive connection stays, how long a write may stall, and
// how many connections are served at once.
#pragma once

#include <algorithm>
#include <chrono>

namespace quellor::server::http {

struct ConnectionLimits {
  // From the first byte of a request to the end of its head; on a new connection from the
  // moment it is served (after the TLS handshake, which has its own limit).
  double head_timeout_sec = 15.0;
  // A kept-alive connection waiting for its next request.
  double idle_timeout_sec = 60.0;
  // A request body (or a body being skipped) that sends nothing for this long.
  double body_timeout_sec = 30.0;
  // A response write (event streams and exports included) that gets no byte out for this long.
  double write_timeout_sec = 30.0;
  // Connections served at once, each on its own thread. Beyond it the connection that has
  // waited longest for a request is closed to make room; when every connection is busy, the
  // newcomer is answered 503 with Retry-After (plain HTTP) or closed (TLS).
  int max_connections = 256;
};

// Seconds as a steady-clock duration (0 or less: zero, which means "no limit").
inline std::chrono::steady_clock::duration limit_duration(double sec) {
  if (!(sec > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(sec, 1e9)));
}

}  // namespace quellor::server::http
