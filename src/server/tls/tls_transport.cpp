#include "server/tls/tls_transport.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/errors.hpp"

namespace quellor::server::tls {

namespace {

// Socket BIO reads and writes that never raise SIGPIPE (OpenSSL's own socket BIO writes with
// write(2), which does on a peer that has gone). Everything else is the stock socket BIO.
int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len),
                     MSG_NOSIGNAL);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* out, int len) {
  if (out == nullptr) return 0;
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), out, static_cast<size_t>(len), 0);
  if (n < 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* stock = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, BIO_meth_get_puts(stock));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(stock));
    BIO_meth_set_create(m, BIO_meth_get_create(stock));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(stock));
    return m;
  }();
  return method;
}

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

std::unique_ptr<TlsTransport> TlsTransport::accept(int fd, const TlsServerContext& ctx) {
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.native()));
  BIO* bio = ssl ? BIO_new(socket_method()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    throw TlsHandshakeError("cannot create a TLS session");
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl.get(), bio, bio);

  // Non-blocking during the handshake, so one deadline covers all of its reads and writes.
  set_nonblocking(fd, true);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(ctx.handshake_timeout_sec()));
  for (;;) {
    int rc = SSL_accept(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      std::string detail = drain_openssl_errors();
      throw TlsHandshakeError(detail.empty() ? std::string("TLS handshake failed") : detail);
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) throw TlsHandshakeError("TLS handshake timed out");
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) throw TlsHandshakeError(std::strerror(errno));
    if (ready == 0) throw TlsHandshakeError("TLS handshake timed out");
  }
  // The socket stays non-blocking: reads and writes wait in poll, within the transport's limits.
  return std::unique_ptr<TlsTransport>(new TlsTransport(fd, ssl.release()));
}

TlsTransport::~TlsTransport() { SSL_free(ssl_); }

void TlsTransport::fail(const char* op, int rc) {
  int err = SSL_get_error(ssl_, rc);
  std::string detail = drain_openssl_errors();
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) broken_ = true;
  throw ClientDisconnected(fmt::format(
      "TLS {} failed: {}", op, detail.empty() ? std::string(std::strerror(errno)) : detail));
}

std::size_t TlsTransport::read_some(char* buf, std::size_t n) {
  const auto give_up = read_give_up();
  for (;;) {
    int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (rc > 0) return static_cast<std::size_t>(rc);
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!http::wait_ready(socket_.fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, give_up)) {
        throw http::ConnectionTimeout("TLS read timed out");
      }
      continue;
    }
    fail("read", rc);
  }
}

void TlsTransport::write_all(std::string_view data) {
  while (!data.empty()) {
    int rc =
        SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    if (rc > 0) {
      data.remove_prefix(static_cast<std::size_t>(rc));
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Retried with the same bytes, as OpenSSL requires; fails only after no progress at all.
      if (!http::wait_ready(socket_.fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                            write_give_up())) {
        broken_ = true;  // a record may be half sent: no close alert after it
        throw http::ConnectionTimeout("TLS write timed out");
      }
      continue;
    }
    fail("write", rc);
  }
}

void TlsTransport::close() {
  if (socket_.fd() < 0) return;
  if (!broken_) {
    // The close alert is a courtesy: it is never waited for.
    set_nonblocking(socket_.fd(), true);
    SSL_shutdown(ssl_);
  }
  ERR_clear_error();
  socket_.close();
}

http::TransportFactory make_tls_transport_factory(std::shared_ptr<const TlsServerContext> ctx) {
  return
      [ctx](int fd) -> std::unique_ptr<http::Transport> { return TlsTransport::accept(fd, *ctx); };
}

}  // namespace quellor::server::tls
