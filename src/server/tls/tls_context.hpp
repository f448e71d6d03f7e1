// The server-side TLS context of the main listener: certificate chain and private key loaded,
// TLS 1.2 as the oldest protocol, no client certificates asked for.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace quellor::server::tls {

// Time a connection may take to complete its TLS handshake before it is dropped.
inline constexpr double kHandshakeTimeoutSec = 15.0;

class TlsServerContext {
 public:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsServerContext() { SSL_CTX_free(ctx_); }
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* native() const { return ctx_; }
  double handshake_timeout_sec() const { return handshake_timeout_sec_; }
  // Changes the handshake time limit; only before the listener starts serving.
  void set_handshake_timeout_sec(double sec) { handshake_timeout_sec_ = sec; }

 private:
  SSL_CTX* ctx_;
  double handshake_timeout_sec_ = kHandshakeTimeoutSec;
};

// Builds the context from the PEM certificate chain at `cert_path` and the PEM private key at
// `key_path`, plus, when `ca_path` is not empty, the trusted certificates of that bundle (which
// do not change who may connect: no client certificate is requested). Throws
// std::runtime_error naming the file at fault when a file cannot be loaded, when the key is
// protected by a passphrase, and when the key does not belong to the certificate.
std::shared_ptr<TlsServerContext> build_ssl_context(const std::string& cert_path,
                                                    const std::string& key_path,
                                                    const std::string& ca_path);

// Takes every entry of this thread's OpenSSL error queue and returns their texts joined with
// "; " ("" when the queue is empty).
std::string drain_openssl_errors();

}  // namespace quellor::server::tls
