// A TCP proxy on 127.0.0.1 that delivers every byte a fixed delay after it arrived, in each
// direction (as `tc netem delay` on the loopback does: a round trip grows by twice the delay),
// and counts the round trips of the conversations through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quellor::bench {

class DelayProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards each connection to 127.0.0.1:`upstream_port`.
  // Throws std::runtime_error when it cannot listen.
  DelayProxy(int upstream_port, std::chrono::milliseconds delay);
  // Closes every connection and stops the threads.
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  // Round trips since the last reset, over all connections: the times a client sent again
  // after its server had answered (the first message of a connection counts as one).
  std::int64_t round_trips() const { return round_trips_.load(); }
  void reset_round_trips() { round_trips_.store(0); }

 private:
  struct Link;

  void accept_loop();

  int upstream_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> round_trips_{0};
  std::mutex links_mutex_;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace quellor::bench
