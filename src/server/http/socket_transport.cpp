/*
 * Implements Transport on a socket descriptor. Reads and writes try the system call first, without
 * blocking, and go to wait_ready only when the kernel has no data or no buffer space, then try
 * again. The time limits set on Transport become a moment at which that wait gives up. The object
 * owns the descriptor until close() or the destructor releases it.
 */
#include "server/http/socket_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/errors.hpp"

namespace quellor::server::http {

std::string peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed lookup and an address family other than the two below both give an empty string.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

SocketTransport::SocketTransport(int fd) : fd_(fd), peer_ip_(peer_address(fd)) {}

SocketTransport::~SocketTransport() {
  // Closes at once, without the lingering of close(); after close() the descriptor is -1 and
  // nothing happens here.
  if (fd_ >= 0) ::close(fd_);
}

bool wait_ready(int fd, short events, Clock::time_point give_up) {
  for (;;) {
    int timeout_ms = -1;
    if (give_up != Clock::time_point::max()) {
      // Rounding up keeps a remainder such as 0.4 ms from becoming 0 and reporting the time limit
      // too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()).count();
      if (left <= 0) return false;
      // The cap of 86,400,000 ms keeps the value within int; a longer wait goes round the loop
      // again.
      timeout_ms = static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
    if (rc == 0 && timeout_ms >= 0 && Clock::now() >= give_up) return false;
  }
}

std::size_t SocketTransport::read_some(char* buf, std::size_t n) {
  // Fixed once per call, so interrupted or repeated waits share one limit instead of each starting
  // a new one.
  const auto give_up = read_give_up();
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd_, POLLIN, give_up)) throw ConnectionTimeout("read timed out");
      continue;
    }
    throw ClientDisconnected(std::strerror(errno));
  }
}

void SocketTransport::write_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Only a write that makes no progress at all for the whole limit fails.
        if (!wait_ready(fd_, POLLOUT, write_give_up())) throw ConnectionTimeout("write timed out");
        continue;
      }
      throw ClientDisconnected(std::strerror(errno));
    }
    // send may take only part: after 10 of 30 bytes the next round offers the remaining 20, and
    // any later wait gets a fresh limit.
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void SocketTransport::close() {
  if (fd_ < 0) return;
  // Lingering close: stop sending, then read what the peer still sends for a moment, so unread
  // request bytes do not turn our close into a reset that destroys the response in flight.
  ::shutdown(fd_, SHUT_WR);
  char sink[16 * 1024];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t drained = 0;
  // Draining stops after 1 MiB or two seconds in total, whichever comes first, so a peer that
  // keeps sending cannot hold the thread.
  while (drained < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc <= 0) break;
    ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
    // Zero means the peer has finished sending too, so there is nothing left to wait for.
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  ::close(fd_);
  // Makes a second close() and the destructor do nothing, since the number may by then belong to
  // another descriptor.
  fd_ = -1;
}

}  // namespace quellor::server::http
