/*
 * Gathers the names and addresses for a self-signed certificate. collect_auto_sans feeds fixed
 * names, the host's names, their resolved addresses, the outbound address and the extra names
 * through SanNames::add, which sorts each into dns or ips and drops repeats. Order matters:
 * common_name takes the second DNS name, so localhost has to go in first for the host's own name
 * to land there. Failed lookups give an empty result or the host name unchanged instead of an
 * error.
 */
#include "server/tls/san_names.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "common/text.hpp"

namespace quellor::server::tls {

namespace {

// Address whose route tells the outbound interface; a datagram socket connected to it sends
// nothing.
constexpr const char* kRouteProbeAddress = "1.1.1.1";
constexpr int kRouteProbePort = 80;

// The normal text form of an IPv4 or IPv6 address, or nullopt when `text` is not one.
std::optional<std::string> normal_ip(const std::string& text) {
  char out[INET6_ADDRSTRLEN] = {0};
  in_addr v4{};
  // Writing the parsed value back gives one spelling per address: "0:0:0:0:0:0:0:1" and "::1" both
  // come out as "::1", so push_unique sees them as equal.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out);
  }
  return std::nullopt;
}

// `prefix` must be given in lower case, as only `s` is lowered.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && to_lower(s.substr(0, prefix.size())) == prefix;
}

template <class T>
void push_unique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// The numeric addresses `name` resolves to, in resolver order, zone suffixes removed.
std::vector<std::string> resolve_all(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST] = {0};
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    std::string addr = host;
    // "fe80::1%eth0" becomes "fe80::1"; with the zone left on, normal_ip would refuse it and add
    // would file it as a DNS name. Without a "%", find gives npos and substr keeps the whole text.
    addr = addr.substr(0, addr.find('%'));
    out.push_back(addr);
  }
  ::freeaddrinfo(res);
  return out;
}

// The fully qualified name of `host`: the resolver's canonical name, else the first name with a
// dot that reverse lookup of its addresses gives, else `host` itself.
std::string fully_qualified(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return host;
  std::string out;
  if (res->ai_canonname != nullptr && std::strchr(res->ai_canonname, '.') != nullptr) {
    out = res->ai_canonname;
  }
  for (addrinfo* ai = res; out.empty() && ai != nullptr; ai = ai->ai_next) {
    char name[NI_MAXHOST] = {0};
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD) ==
            0 &&
        std::strchr(name, '.') != nullptr) {
      out = name;
    }
  }
  ::freeaddrinfo(res);
  return out.empty() ? host : out;
}

std::optional<std::string> outbound_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &to.sin_addr);
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a datagram socket only picks a route and fixes the local address, which getsockname
  // then reads.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
    out = buf;
  }
  ::close(fd);
  return out;
}

}  // namespace

void SanNames::add(std::string_view entry) {
  std::string_view v = trim_view(entry);
  if (v.empty()) return;
  if (starts_with_ci(v, "dns:")) {
    v = trim_view(v.substr(4));
  } else if (starts_with_ci(v, "ip:")) {
    v = trim_view(v.substr(3));
  }
  if (v.empty()) return;
  std::string text(v);
  if (auto ip = normal_ip(text)) {
    push_unique(ips, *ip);
  } else {
    push_unique(dns, text);
  }
}

std::string SanNames::subject_alt_name_text() const {
  std::string out;
  for (const auto& d : dns) out += (out.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) out += (out.empty() ? "" : ",") + std::string("IP:") + i;
  return out;
}

std::string SanNames::common_name() const { return dns.size() >= 2 ? dns[1] : "localhost"; }

std::vector<std::string> split_extra_names(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "a,,b" the passes start at 0, 2 and 3, giving "a", an empty part that is dropped, and "b";
  // start is then 5, past the size of 4, and the loop ends. Empty text takes one pass and yields
  // nothing.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim_view(text.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

SanNames collect_auto_sans(const std::vector<std::string>& extra_sans) {
  SanNames names;
  for (const char* fixed : {"localhost", "127.0.0.1", "::1"}) names.add(fixed);
  // The last byte is kept out of gethostname's reach and stays zero, so the buffer ends in a null
  // even if the name was cut off.
  char host_buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(host_buf, sizeof host_buf - 1) == 0 && host_buf[0] != '\0') {
    std::string host = host_buf;
    // When no longer name is found both entries are equal, and add skips the repeats.
    for (const std::string& name : {host, fully_qualified(host)}) {
      names.add(name);
      for (const auto& addr : resolve_all(name)) names.add(addr);
    }
  }
  if (auto ip = outbound_ipv4()) names.add(*ip);
  for (const auto& extra : extra_sans) {
    for (const auto& part : split_extra_names(extra)) names.add(part);
  }
  return names;
}

}  // namespace quellor::server::tls
