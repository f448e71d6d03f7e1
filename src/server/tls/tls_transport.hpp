// The TLS transport of the main listener: the server side of a TLS session over an accepted
// socket, seen by the request layer as any other byte stream.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "server/http/listener.hpp"
#include "server/http/socket_transport.hpp"
#include "server/tls/tls_context.hpp"

namespace quellor::server::tls {

// A handshake that failed: a TLS error, a socket error, or the time limit.
class TlsHandshakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TlsTransport : public http::Transport {
 public:
  // Runs the server-side handshake on the connected socket `fd` within the context's handshake
  // time limit, counted for the whole handshake, not per read. Returns the transport, which then
  // owns `fd` and reads and writes within the limits set on it (see Transport). On failure throws
  // TlsHandshakeError and leaves `fd` open and owned by the caller. Call on the connection's own
  // thread.
  static std::unique_ptr<TlsTransport> accept(int fd, const TlsServerContext& ctx);

  ~TlsTransport() override;
  std::size_t read_some(char* buf, std::size_t n) override;
  void write_all(std::string_view data) override;
  // Sends the TLS close alert when it can go out at once, then closes like the plain transport.
  void close() override;
  std::string peer_ip() const override { return socket_.peer_ip(); }

 private:
  TlsTransport(int fd, SSL* ssl) : socket_(fd), ssl_(ssl) {}
  [[noreturn]] void fail(const char* op, int rc);

  http::SocketTransport socket_;
  SSL* ssl_;
  bool broken_ = false;  // a fatal error happened: no close alert may be sent
};

// The listener's transport factory for `ctx`: each accepted connection is handshaken on its
// own thread before its requests are read.
http::TransportFactory make_tls_transport_factory(std::shared_ptr<const TlsServerContext> ctx);

}  // namespace quellor::server::tls
