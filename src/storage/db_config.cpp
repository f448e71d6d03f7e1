// Resolution of the database options and parsing of database URLs.
#include "storage/db_config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "common/text.hpp"

namespace quellor::storage {
namespace {

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 3306;
constexpr std::string_view kDefaultUser = "root";
constexpr std::string_view kDefaultDatabase = "quellor";

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && to_lower(s.substr(0, prefix.size())) == prefix;
}

// Length of the scheme part ("mysql://" etc.) when `url` names a MySQL database, else 0.
std::size_t mysql_scheme_length(std::string_view url) {
  static constexpr std::string_view kSchemes[] = {"mysql://", "mariadb://", "mysql+mariadb://",
                                                  "mysql+mariadbconnector://"};
  for (std::string_view scheme : kSchemes) {
    if (starts_with_ci(url, scheme)) return scheme.size();
  }
  return 0;
}

std::string mysql_display(const std::string& host, int port, const std::string& database) {
  return fmt::format("mysql://{}:{}/{}", host, port, database);
}

int parse_port(std::string_view text) {
  if (text.empty()) return kDefaultPort;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 65535) {
      throw std::runtime_error(fmt::format("invalid port '{}' in database URL", std::string(text)));
    }
    value = value * 10 + (c - '0');
  }
  if (value > 65535) {
    throw std::runtime_error(fmt::format("invalid port '{}' in database URL", std::string(text)));
  }
  return value;
}

// Parses the part after "scheme://" as user:password@host:port/database?query.
DbConfig parse_mysql_url(std::string_view rest, bool force_ssl) {
  DbConfig cfg;
  cfg.backend = "mysql";
  // Drop a fragment, then split off the query and the path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view netloc = rest;
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    netloc = rest.substr(0, slash);
    path = rest.substr(slash);
  }

  std::string_view hostport = netloc;
  std::string user(kDefaultUser);
  std::string password;
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = netloc.substr(0, at);
    hostport = netloc.substr(at + 1);
    std::string_view u = userinfo;
    std::string_view p;
    bool has_password = false;
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      u = userinfo.substr(0, colon);
      p = userinfo.substr(colon + 1);
      has_password = true;
    }
    if (!u.empty()) user = url_decode(u, false);
    if (has_password) password = url_decode(p, false);
  }

  std::string_view host = hostport;
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {  // [IPv6]:port
    auto close = hostport.find(']');
    if (close == std::string_view::npos) {
      throw std::runtime_error("invalid IPv6 host in database URL");
    }
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && after.front() == ':') port_text = after.substr(1);
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port_text = hostport.substr(colon + 1);
  }

  cfg.host = host.empty() ? std::string(kDefaultHost) : to_lower(host);
  cfg.port = parse_port(port_text);
  cfg.user = user;
  cfg.password = password;
  std::string_view db = path;
  if (!db.empty() && db.front() == '/') db.remove_prefix(1);
  cfg.database = db.empty() ? std::string(kDefaultDatabase) : std::string(db);

  // First value of the "ssl" query parameter.
  bool ssl = force_ssl;
  std::string_view remaining = query;
  while (!remaining.empty()) {
    auto amp = remaining.find('&');
    std::string_view pair = remaining.substr(0, amp);
    remaining = amp == std::string_view::npos ? std::string_view{} : remaining.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (url_decode(pair.substr(0, eq), true) != "ssl") continue;
    std::string value = to_lower(url_decode(pair.substr(eq + 1), true));
    if (value.empty()) continue;
    if (value == "1" || value == "true" || value == "yes" || value == "required") ssl = true;
    break;
  }
  cfg.ssl = ssl;
  cfg.display = mysql_display(cfg.host, cfg.port, cfg.database);
  return cfg;
}

DbConfig sqlite_config(const std::string& path) {
  DbConfig cfg;
  cfg.backend = "sqlite";
  cfg.db_path = path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  cfg.display = ec ? path : abs.lexically_normal().string();
  return cfg;
}

}  // namespace

DbConfig parse_db_config(const DbOptions& o) {
  const std::string url = trim(o.db_url);
  if (!url.empty()) {
    if (std::size_t n = mysql_scheme_length(url); n > 0) {
      return parse_mysql_url(std::string_view(url).substr(n), o.mysql_ssl);
    }
    for (std::string_view prefix :
         {std::string_view("sqlite:///"), std::string_view("sqlite://")}) {
      if (starts_with_ci(url, prefix)) {
        std::string rest = url_decode(std::string_view(url).substr(prefix.size()), false);
        return sqlite_config(rest.empty() ? o.db_path : rest);
      }
    }
  }
  if (!o.mysql_host.empty()) {
    DbConfig cfg;
    cfg.backend = "mysql";
    cfg.host = o.mysql_host;
    cfg.port = o.mysql_port == 0 ? kDefaultPort : o.mysql_port;
    cfg.user = o.mysql_user.empty() ? std::string(kDefaultUser) : o.mysql_user;
    cfg.password = o.mysql_password;
    cfg.database = o.mysql_database.empty() ? std::string(kDefaultDatabase) : o.mysql_database;
    cfg.ssl = o.mysql_ssl;
    cfg.display = mysql_display(cfg.host, cfg.port, cfg.database);
    return cfg;
  }
  return sqlite_config(o.db_path);
}

}  // namespace quellor::storage
