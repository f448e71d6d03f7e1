/*
 * Settles the two file paths, makes or reuses the self-signed pair where the configuration calls
 * for it, checks that both files exist, then fingerprints the certificate and builds the TLS
 * context.
 */
#include "server/tls/https_setup.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>

#include "server/tls/cert_files.hpp"
#include "server/tls/san_names.hpp"

namespace quellor::server::tls {

HttpsSetup setup_https(const ServerConfig& config) {
  const std::string cert_path = config.ssl_cert.empty() ? kDefaultCertFile : config.ssl_cert;
  const std::string key_path = config.ssl_key.empty() ? kDefaultKeyFile : config.ssl_key;
  // Giving just one of the two paths does not trigger generation by itself: with ssl_cert alone,
  // the default key file must already exist or the check below throws.
  if (config.ssl_self_signed || (config.ssl_cert.empty() && config.ssl_key.empty())) {
    ensure_self_signed_cert(cert_path, key_path, kSelfSignedDays, split_extra_names(config.ssl_san),
                            config.ssl_regen_cert);
  }
  std::error_code ec;
  if (!std::filesystem::exists(cert_path, ec) || !std::filesystem::exists(key_path, ec)) {
    throw std::runtime_error(fmt::format(
        "HTTPS enabled but certificate or key not found: cert={}, key={}", cert_path, key_path));
  }
  HttpsSetup setup;
  setup.cert_path = cert_path;
  setup.cert_sha256 = get_cert_sha256(cert_path);
  setup.context = build_ssl_context(cert_path, key_path, config.ssl_ca);
  return setup;
}

}  // namespace quellor::server::tls
