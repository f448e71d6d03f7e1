// TLSThreadingHTTPServer: a listening socket whose accepted connections are each served on a
// detached thread of their own, with an optional TLS layer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "server/handler.hpp"
#include "server/http/limits.hpp"
#include "server/http/transport.hpp"

namespace quellor::server::http {

// Wraps an accepted socket into the transport the connection speaks (plain or TLS). Called on
// the connection's own thread, so a slow handshake holds up nobody else. It may throw (a failed
// handshake); `fd` is then still the caller's, which closes it without an answer or a record.
using TransportFactory = std::function<std::unique_ptr<Transport>(int fd)>;

class TLSThreadingHTTPServer {
 public:
  // Binds (with address reuse) and listens at once; `port` 0 takes any free port. Throws
  // std::runtime_error when the port is outside 0-65535 or the address cannot be bound.
  TLSThreadingHTTPServer(const std::string& host, int port,
                         std::shared_ptr<const HandlerContext> ctx);
  ~TLSThreadingHTTPServer();

  // Installs the TLS layer; call before serve_forever.
  void set_transport_factory(TransportFactory factory) { factory_ = std::move(factory); }
  // Replaces the default connection limits; call before serve_forever.
  void set_limits(const ConnectionLimits& limits) { limits_ = limits; }
  // The port actually bound (differs from the requested one when that was 0).
  int port() const { return port_; }

  // Accepts connections until shutdown() is called. Each connection runs on a detached thread.
  void serve_forever();
  // Stops serve_forever and waits until it has returned. Safe from any other thread.
  void shutdown();
  // Closes the listening socket and ends open connections. Idempotent.
  void server_close();
  // Connections currently being served.
  std::size_t open_connections() const;

 private:
  struct Shared;  // outlives the server while connection threads still run
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const HandlerContext> ctx_;
  TransportFactory factory_;
  ConnectionLimits limits_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::mutex serve_mutex_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_{false};
};

// Seconds a client refused for lack of connection room is asked to wait.
inline constexpr int kBusyRetryAfterSec = 2;

// Told when a connection starts (true) and stops (false) waiting for a request; returns false
// when the connection must end at once (the listener closed it to make room).
using WaitObserver = std::function<bool(bool waiting)>;

// Serves requests on one connection until it ends, within `limits`' time limits: a new
// connection must complete its first head within the head time, a kept-alive one must start its
// next request within the idle time and then complete the head within the head time (a head
// that runs out of time is answered 408), a body must not stall beyond the body time, and no
// write beyond the write time. Never throws.
void serve_connection(Transport& transport, const HandlerContext& ctx,
                      const ConnectionLimits& limits = {}, const WaitObserver& observe = {});

}  // namespace quellor::server::http
