/*
 * Turns an alert into the text a webhook receives and judges the URLs it goes to. alert_body
 * builds the JSON and alert_signature signs those bytes, so the string signed must be the string
 * sent, without serializing it again. Two small URL parsers, scheme_length and host_part, feed
 * both the check that accepts a URL and the shortened form for logs.
 */
#include "server/alerts/alert.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "common/json.hpp"
#include "server/constants.hpp"

namespace quellor::server::alerts {

std::string alert_body(const Alert& alert, std::string_view server_name) {
  Json j = Json{{"type", alert.type}, {"node_id", alert.node_id}};
  // The three presence fields depend on the frequency alone: without freq_mhz, a filled band or
  // match_tag is left out.
  if (alert.freq_mhz) {
    j["freq_mhz"] = *alert.freq_mhz;
    j["band"] = alert.band;
    j["match_tag"] = alert.match_tag;
  }
  if (alert.last_heartbeat_epoch) j["last_heartbeat_epoch"] = *alert.last_heartbeat_epoch;
  j["event_epoch"] = alert.event_epoch;
  j["server"] = std::string(server_name);
  j["product"] = std::string(PRODUCT_TITLE);
  return dump_json(j);
}

std::string alert_signature(std::string_view secret, std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low: byte 0xAF becomes "af". SHA-256 gives 32 bytes, so the result has
    // 7 + 64 = 71 characters.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

std::string local_server_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // The last byte is kept out of the call and stays zero, so a name that fills the buffer is still
  // terminated.
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return std::string(name.data());
}

namespace {

// The scheme length ("http://" or "https://"), or 0 for any other text.
std::size_t scheme_length(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  if (starts("https://")) return 8;
  if (starts("http://")) return 7;
  return 0;
}

// The authority part after the scheme, without user information.
std::string_view host_part(std::string_view url) {
  std::size_t start = scheme_length(url);
  std::string_view rest = url.substr(start);
  // This cut comes before the search for '@', so an '@' in the path or query is not taken for user
  // information: "u:p@host:8443/a@b" gives "host:8443".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

}  // namespace

std::string redacted_url(std::string_view url) {
  std::size_t scheme = scheme_length(url);
  if (scheme == 0) return "(not an http URL)";
  return std::string(url.substr(0, scheme)) + std::string(host_part(url));
}

bool is_webhook_url(std::string_view url) {
  if (scheme_length(url) == 0) return false;
  std::string_view host = host_part(url);
  if (host.empty() || host.front() == ':') return false;
  for (char c : url) {
    // The cast keeps bytes from 0x80 up from being negative, and so refused, where char is signed.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace quellor::server::alerts
