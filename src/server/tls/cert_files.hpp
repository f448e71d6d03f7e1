// The certificate files of HTTPS: the fingerprint of a PEM certificate and the self-signed pair
// the server makes for itself and reuses.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/tls/san_names.hpp"

namespace quellor::server::tls {

inline constexpr const char* kDefaultCertFile = "quellor_cert.pem";
inline constexpr const char* kDefaultKeyFile = "quellor_key.pem";
inline constexpr int kSelfSignedDays = 365;
// How long the openssl command-line tool may take to make a pair.
inline constexpr double kCliTimeoutSec = 20.0;

// SHA-256 over the DER bytes of the PEM certificate at `cert_path`, as 32 upper-case hex pairs
// joined by ":". The file must start with the certificate begin marker and end (blanks trimmed)
// with the end marker. "" when the file cannot be read or decoded.
std::string get_cert_sha256(const std::string& cert_path);

// Makes sure a self-signed certificate and its key exist at the two paths and returns them.
// Existing files are reused as they are unless `force_regen`. Otherwise the names of
// collect_auto_sans(extra_sans) are collected, missing directories created, and the pair made
// in-process; when that fails, with the openssl command-line tool. The key file is readable and
// writable by its owner only. Throws std::runtime_error beginning "Could not generate
// self-signed TLS certificate" when both ways fail. Start-up only (not thread-safe).
std::pair<std::string, std::string> ensure_self_signed_cert(
    const std::string& cert_path, const std::string& key_path, int days = kSelfSignedDays,
    const std::vector<std::string>& extra_sans = {}, bool force_regen = false);

// The in-process way: an RSA-2048 key (exponent 65537) and a certificate signed with it by
// SHA-256; subject = issuer = O "QuellorServer", CN names.common_name(); a random serial of at
// most 159 bits; valid from 5 minutes ago for `days` days; alternative names `names` (not
// critical), CA true without path limit (critical), key usage digital signature, key
// encipherment and certificate signing (critical), extended key usage server authentication.
// The key is written as unencrypted traditional RSA PEM with mode 0600, then the certificate;
// each file replaces the old one only once complete. Throws std::runtime_error on failure.
void generate_self_signed_in_process(const std::string& cert_path, const std::string& key_path,
                                     int days, const SanNames& names);

// The command-line way: `openssl req -x509 -newkey rsa:2048 -nodes ...` with the same names and
// extensions, given at most kCliTimeoutSec seconds. Throws std::runtime_error carrying the
// tool's output when it is missing, fails, runs out of time or leaves a file missing.
void generate_self_signed_with_cli(const std::string& openssl_path, const std::string& cert_path,
                                   const std::string& key_path, int days, const SanNames& names);

}  // namespace quellor::server::tls
