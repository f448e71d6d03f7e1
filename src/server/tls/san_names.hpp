// The names a self-signed certificate is issued for: localhost, the host's names and addresses,
// its outbound LAN address and the operator's extra names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quellor::server::tls {

// Ordered DNS names and IP addresses, each without duplicates.
struct SanNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;

  // Adds one entry: trimmed, ignored when empty, a leading "DNS:" or "IP:" (any case) removed
  // and trimmed again; an IPv4 or IPv6 address goes to `ips` in its normal text form (IPv6
  // compressed, lower case), anything else to `dns` unchanged; an entry already present is
  // skipped (names compared exactly).
  void add(std::string_view entry);
  // "DNS:<name>" for every name, then "IP:<address>" for every address, joined by ",".
  std::string subject_alt_name_text() const;
  // The second DNS name when there are two or more, else "localhost".
  std::string common_name() const;
};

// Splits the --ssl-san text at commas; parts trimmed, empty parts dropped.
std::vector<std::string> split_extra_names(std::string_view text);

// localhost, 127.0.0.1, ::1; the host name and the addresses it resolves to (zone suffixes
// removed), then the same for the fully qualified name; the primary outbound IPv4 address (from
// a connected datagram socket; nothing is sent); then each of `extra_sans`, split again at
// commas. Resolution and routing failures only leave names out.
SanNames collect_auto_sans(const std::vector<std::string>& extra_sans);

}  // namespace quellor::server::tls
