#include "server/http/listener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "server/http/request_head.hpp"
#include "server/http/socket_transport.hpp"

namespace quellor::server::http {

struct TLSThreadingHTTPServer::Shared {
  std::mutex mutex;
  std::set<int> open_fds;
  bool closed = false;
};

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
      shared_->open_fds.insert(fd);
    }
    auto shared = shared_;
    auto ctx = ctx_;
    auto factory = factory_;
    try {
      std::thread([shared, ctx, factory, fd] {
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
        if (transport) serve_connection(*transport, *ctx);
        {
          std::lock_guard lock(shared->mutex);
          shared->open_fds.erase(fd);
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
        shared_->open_fds.erase(fd);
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
  for (int fd : shared_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

std::size_t TLSThreadingHTTPServer::open_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open_fds.size();
}

void serve_connection(Transport& transport, const HandlerContext& ctx) {
  ConnReader reader(transport);
  HttpTraffic* traffic = ctx.traffic.get();
  const std::string client_ip = transport.peer_ip();
  for (;;) {
    std::optional<RequestHead> head;
    try {
      head = read_request_head(reader);
    } catch (const HeadError& e) {
      if (!ctx.quiet_logs) {
        console_line(fmt::format("{} code {}, message {}", client_ip, e.status(), e.what()));
      }
      Request dummy;
      dummy.client_ip = client_ip;
      dummy.request_line = e.request_line();
      ResponseWriter w(transport, dummy, traffic, /*quiet=*/true, /*keep_alive=*/false);
      w.send_json(Json{{"ok", false}, {"error", e.what()}}, e.status());
      return;
    } catch (const ClientDisconnected&) {
      return;
    } catch (const std::exception& e) {
      return;
    }
    if (!head) return;

    Request req;
    req.method = head->method;
    req.target = head->target;
    req.request_line = head->request_line;
    req.client_ip = client_ip;
    req.headers = std::move(head->headers);
    auto qpos = req.target.find('?');
    req.path = req.target.substr(0, qpos);
    if (qpos != std::string::npos) req.query = parse_query(req.target.substr(qpos + 1));
    auto expect = req.header("Expect");
    RequestBody body(reader, req.header("Transfer-Encoding"), req.header("Content-Length"),
                     expect && contains_ci(*expect, "100-continue"), traffic);
    req.body = &body;
    ResponseWriter w(transport, req, traffic, ctx.quiet_logs, head->keep_alive);
    try {
      handle_request(ctx, req, w);
    } catch (const ClientDisconnected&) {
      return;
    } catch (const std::exception& e) {
      console_error(fmt::format("{} Unexpected error on connection from {}: {}",
                                local_clock_prefix(), client_ip, e.what()));
      return;
    }
    if (!w.started() || !w.keep_alive()) return;
    if (!body.consumed() && !body.drain_if_small(kMaxDrainBytes)) return;
  }
}

}  // namespace quellor::server::http
