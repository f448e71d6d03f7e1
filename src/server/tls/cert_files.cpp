/*
 * Fingerprints a PEM certificate file and provides the self-signed pair when one is needed.
 * get_cert_sha256 strips the markers, decodes the Base64 between them and hashes the DER bytes,
 * giving "" at the first step that fails. ensure_self_signed_cert reuses a complete pair;
 * otherwise it collects the names once and hands them to the in-process generator, then to the
 * openssl tool if that throws.
 */
#include "server/tls/cert_files.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/text.hpp"
#include "server/deps.hpp"

namespace quellor::server::tls {

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes the Base64 text between the markers, skipping line breaks and other characters
// outside the alphabet; "" when the text is not valid Base64.
std::string decode_base64_lenient(std::string_view text) {
  std::string clean;
  std::size_t pad = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return "";
    if (c == '=') {
      ++pad;
      clean.push_back(c);
    } else if (is_base64_char(c)) {
      if (pad > 0) return "";  // data after the padding
      clean.push_back(c);
    }
  }
  // Padded Base64 comes in groups of four characters with at most two "=" at the end; other
  // lengths are refused before decoding.
  if (clean.empty() || clean.size() % 4 != 0 || pad > 2) return "";
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QUI=" gives n
  // = 3 with pad = 1, which leaves the two bytes "AB".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void create_parent_dirs(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, and then there is nothing to create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
}

}  // namespace

std::string get_cert_sha256(const std::string& cert_path) {
  std::ifstream in(cert_path, std::ios::binary);
  if (!in) return "";
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  std::string_view body = trim_view(text);
  if (text.compare(0, kPemBegin.size(), kPemBegin) != 0 || body.size() < kPemEnd.size() ||
      body.substr(body.size() - kPemEnd.size()) != kPemEnd) {
    return "";
  }
  body = std::string_view(text).substr(kPemBegin.size());
  // Trailing blanks must go before remove_suffix, which drops characters by count alone and would
  // otherwise leave part of the end marker in the Base64 text.
  body = trim_view(body);
  body.remove_suffix(kPemEnd.size());
  std::string der = decode_base64_lenient(body);
  if (der.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  std::string out;
  // The bytes 0x0A 0xFF become "0A:FF"; the first pair gets no colon.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return out;
}

std::pair<std::string, std::string> ensure_self_signed_cert(
    const std::string& cert_path, const std::string& key_path, int days,
    const std::vector<std::string>& extra_sans, bool force_regen) {
  // One missing file is enough to remake both, since a certificate is usable only with the key it
  // was made for.
  if (!force_regen && exists(cert_path) && exists(key_path)) return {cert_path, key_path};
  // These calls stand outside the try blocks, so a directory that cannot be created ends the
  // function with the filesystem error itself.
  create_parent_dirs(cert_path);
  create_parent_dirs(key_path);
  SanNames names = collect_auto_sans(extra_sans);
  std::string last_error;
  try {
    generate_self_signed_in_process(cert_path, key_path, days, names);
    return {cert_path, key_path};
  } catch (const std::exception& e) {
    last_error = e.what();
  }
  try {
    generate_self_signed_with_cli(find_in_path("openssl"), cert_path, key_path, days, names);
    return {cert_path, key_path};
  } catch (const std::exception& e) {
    last_error = e.what();
  }
  throw std::runtime_error(fmt::format(
      "Could not generate self-signed TLS certificate in-process or with the openssl tool. "
      "Install the 'openssl' command-line tool (for example: apt-get install openssl) or supply "
      "--ssl-cert and --ssl-key. Last error: {}",
      last_error));
}

}  // namespace quellor::server::tls
