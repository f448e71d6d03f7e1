// Alerts sent to webhooks: what happened, as one JSON object, and the signature of its bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellor::server::alerts {

inline constexpr std::string_view kAlertDisappeared = "DISAPPEARED";
inline constexpr std::string_view kAlertReturned = "RETURNED";
inline constexpr std::string_view kAlertOffline = "OFFLINE";
inline constexpr std::string_view kAlertOnline = "ONLINE";

// The header carrying the signature of a signed alert body.
inline constexpr std::string_view kSignatureHeader = "X-Quellor-Signature";

struct Alert {
  std::string type;  // one of the kAlert* words
  std::string node_id;
  double event_epoch = 0.0;
  // Presence alerts: the signal's frequency, band and match tag.
  std::optional<double> freq_mhz;
  std::string band;
  std::string match_tag;
  // Node alerts: the node's last heartbeat time (0: none known).
  std::optional<double> last_heartbeat_epoch;
};

// The JSON body of one alert: {type, node_id, freq_mhz (presence alerts), band and match_tag
// (presence alerts), last_heartbeat_epoch (node alerts), event_epoch, server, product}, where
// `server` is the name of the machine the server runs on.
std::string alert_body(const Alert& alert, std::string_view server_name);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` keyed with `secret`.
std::string alert_signature(std::string_view secret, std::string_view body);

// This machine's host name ("localhost" when it cannot be read).
std::string local_server_name();

// `url` without its user name, password, path, query and fragment (for logs: webhook URLs often
// carry their access token in those parts).
std::string redacted_url(std::string_view url);

// True for an absolute http:// or https:// URL with a host.
bool is_webhook_url(std::string_view url);

}  // namespace quellor::server::alerts
