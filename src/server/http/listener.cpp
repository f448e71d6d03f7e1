#include "server/http/listener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "server/http/response.hpp"
#include "server/http/socket_transport.hpp"

namespace quellor::server::http {

struct TLSThreadingHTTPServer::Shared {
  struct Conn {
    bool waiting = true;      // waiting for a request (handshake or head not complete)
    Clock::time_point since;  // when the wait began
    bool evicted = false;     // closed by the listener to make room
  };
  std::mutex mutex;
  std::map<int, Conn> conns;  // by socket descriptor
  bool closed = false;

  // Under the lock: closes the connection that has waited longest for a request, so a newcomer
  // can be served. False when every connection is busy.
  bool evict_longest_waiting() {
    auto victim = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (!it->second.waiting || it->second.evicted) continue;
      if (victim == conns.end() || it->second.since < victim->second.since) victim = it;
    }
    if (victim == conns.end()) return false;
    victim->second.evicted = true;
    ::shutdown(victim->first, SHUT_RDWR);  // its thread wakes from its read and ends
    return true;
  }
  // Connections that hold a thread and are not on their way out.
  std::size_t live() const {
    std::size_t n = 0;
    for (const auto& [fd, c] : conns) n += c.evicted ? 0 : 1;
    return n;
  }
};

namespace {

// The answer to a connection beyond the bound while every connection is busy. Sent without
// waiting: a peer that does not take it just loses it.
void refuse_busy(int fd) {
  static const std::string body =
      R"({"ok":false,"error":"Server busy: too many open connections, retry later."})";
  const std::string response = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nServer: Quellor-Server/2.8\r\nDate: {}\r\n"
      "Content-Type: application/json; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n"
      "Retry-After: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      http_date_now(), kBusyRetryAfterSec, body.size(), body);
  [[maybe_unused]] auto n =
      ::send(fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // What the peer already sent is taken, so closing does not reset the answer away.
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

TLSThreadingHTTPServer::TLSThreadingHTTPServer(const std::string& host, int port,
                                               std::shared_ptr<const HandlerContext> ctx)
    : shared_(std::make_shared<Shared>()), ctx_(std::move(ctx)) {
  // The resolver would take a larger number modulo 65536 (or as "any port").
  if (port < 0 || port > 65535) {
    throw std::runtime_error(
        fmt::format("cannot listen on {}:{}: port must be 0-65535", host, port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    throw std::runtime_error(
        fmt::format("cannot resolve bind address {}: {}", host, ::gai_strerror(rc)));
  }
  std::string last_error = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      listen_fd_ = fd;
      break;
    }
    last_error = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (listen_fd_ < 0) {
    throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", host, port, last_error));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot create wake-up pipe");
  }
}

TLSThreadingHTTPServer::~TLSThreadingHTTPServer() {
  shutdown();
  server_close();
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

void TLSThreadingHTTPServer::serve_forever() {
  std::lock_guard serve_lock(serve_mutex_);
  serving_ = true;
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || stop_) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents & (POLLERR | POLLNVAL)) break;
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(shared_->mutex);
      const auto bound = static_cast<std::size_t>(std::max(1, limits_.max_connections));
      if (shared_->live() >= bound && !shared_->evict_longest_waiting()) {
        if (factory_) {
          ::close(fd);  // a TLS peer could not read a plain answer
        } else {
          const auto started = Clock::now();
          refuse_busy(fd);
          if (ctx_->metrics) {
            ctx_->metrics->observe_request(
                metrics::kUnmatchedRoute,
                std::chrono::duration<double>(Clock::now() - started).count());
          }
        }
        continue;
      }
      shared_->conns[fd] = Shared::Conn{true, Clock::now(), false};
    }
    auto shared = shared_;
    auto ctx = ctx_;
    auto factory = factory_;
    auto limits = limits_;
    try {
      std::thread([shared, ctx, factory, limits, fd] {
        std::unique_ptr<Transport> transport;
        try {
          if (factory) {
            transport = factory(fd);
          } else {
            transport = std::make_unique<SocketTransport>(fd);
          }
        } catch (const std::exception&) {
          // A failed handshake drops the connection silently.
        }
        if (transport) {
          serve_connection(*transport, *ctx, limits, [&shared, fd](bool waiting) {
            std::lock_guard lock(shared->mutex);
            auto& c = shared->conns[fd];
            if (c.evicted) return false;
            if (waiting && !c.waiting) c.since = Clock::now();
            c.waiting = waiting;
            return true;
          });
        }
        {
          std::lock_guard lock(shared->mutex);
          shared->conns.erase(fd);
        }
        if (transport) {
          transport->close();
        } else {
          ::close(fd);
        }
      }).detach();
    } catch (const std::system_error& e) {
      console_error(fmt::format("cannot start a connection thread: {}", e.what()));
      {
        std::lock_guard lock(shared_->mutex);
        shared_->conns.erase(fd);
      }
      ::close(fd);
    }
  }
  serving_ = false;
  // Drain the wake-up byte(s) so a later serve_forever starts clean.
  char sink[16];
  while (::read(wake_pipe_[0], sink, sizeof sink) > 0) {
  }
}

void TLSThreadingHTTPServer::shutdown() {
  stop_ = true;
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &b, 1);
  }
  std::lock_guard wait_for_loop(serve_mutex_);
}

void TLSThreadingHTTPServer::server_close() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  for (const auto& [fd, c] : shared_->conns) ::shutdown(fd, SHUT_RDWR);
}

std::size_t TLSThreadingHTTPServer::open_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->conns.size();
}

}  // namespace quellor::server::http
