// Turning HTTPS on at start-up: choosing or making the certificate and key, and the TLS context
// of the main listener.
#pragma once

#include <memory>
#include <string>

#include "server/config.hpp"
#include "server/tls/tls_context.hpp"

namespace quellor::server::tls {

struct HttpsSetup {
  std::string cert_path;
  std::string cert_sha256;  // "" when the certificate file cannot be decoded
  std::shared_ptr<TlsServerContext> context;
};

// For a configuration with HTTPS on: certificate path --ssl-cert or "quellor_cert.pem", key
// path --ssl-key or "quellor_key.pem"; with --ssl-self-signed, or without both --ssl-cert and
// --ssl-key, the self-signed pair is made or reused (remade with --ssl-regen-cert) with the
// --ssl-san names; then the context is built with the --ssl-ca bundle when given.
// Throws std::runtime_error when a file is missing ("HTTPS enabled but certificate or key not
// found: cert=..., key=..."), when the pair cannot be made, and when build_ssl_context refuses
// the files.
HttpsSetup setup_https(const ServerConfig& config);

}  // namespace quellor::server::tls
