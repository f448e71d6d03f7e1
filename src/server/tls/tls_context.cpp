#include "server/tls/tls_context.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace quellor::server::tls {

namespace {

// A key that asks for a passphrase fails to load instead of prompting on the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

[[noreturn]] void fail(const std::string& what) {
  std::string detail = drain_openssl_errors();
  throw std::runtime_error(detail.empty() ? what : what + ": " + detail);
}

}  // namespace

std::string drain_openssl_errors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::shared_ptr<TlsServerContext> build_ssl_context(const std::string& cert_path,
                                                    const std::string& key_path,
                                                    const std::string& ca_path) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) fail("Cannot create the TLS context");
  auto ctx = std::make_shared<TlsServerContext>(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) {
    fail("Cannot set the oldest TLS version to 1.2");
  }
  // A peer that closes without a TLS close alert ends the stream like a plain close does.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_chain_file(raw, cert_path.c_str()) != 1) {
    fail(fmt::format("Cannot load the TLS certificate {}", cert_path));
  }
  EVP_PKEY* key = nullptr;
  if (BIO* in = BIO_new_file(key_path.c_str(), "r")) {
    key = PEM_read_bio_PrivateKey(in, nullptr, no_passphrase, nullptr);
    BIO_free(in);
  }
  if (key == nullptr) {
    fail(fmt::format("Cannot load the TLS private key {} (it must be an unencrypted PEM key)",
                     key_path));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);
  if (X509_check_private_key(SSL_CTX_get0_certificate(raw), key) != 1) {
    ERR_clear_error();
    throw std::runtime_error(
        fmt::format("The TLS private key does not belong to the certificate: cert={}, key={}",
                    cert_path, key_path));
  }
  if (SSL_CTX_use_PrivateKey(raw, key) != 1) {
    fail(fmt::format("Cannot use the TLS private key {}", key_path));
  }
  if (!ca_path.empty() && SSL_CTX_load_verify_locations(raw, ca_path.c_str(), nullptr) != 1) {
    fail(fmt::format("Cannot load the TLS CA bundle {}", ca_path));
  }
  return ctx;
}

}  // namespace quellor::server::tls
