/*
 * Gathers the component rows and lays them out as console text. Parts built into or linked with
 * the server are marked available without a probe and show their version; the fallback client
 * library is tried through the dynamic loader and the command-line tool is searched on PATH. The
 * formatter works from the finished rows alone, so it probes nothing itself.
 */
#include "server/deps.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <mysql.h>
#include <openssl/opensslv.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <cstdlib>
#include <sstream>

#include "server/constants.hpp"

namespace quellor::server {

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry stands for the current directory: "/usr/bin::/bin" tries "./name"
    // between the two.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {
// Whether a shared library can be loaded, without keeping it loaded.
bool library_loadable(const char* soname) {
  // RTLD_LOCAL keeps the probed library's symbols out of global lookup, so they cannot mix with
  // those of the MariaDB client already linked in; RTLD_LAZY puts off binding functions that are
  // never called here.
  void* h = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}
}  // namespace

std::vector<ComponentStatus> check_and_list_dependencies() {
  std::vector<ComponentStatus> rows;
  rows.push_back({"SQLite", "library", true, true, sqlite3_libversion(),
                  "Default embedded SQLite WAL backend"});
  rows.push_back({"OpenSSL", "library", true, true, OpenSSL_version(OPENSSL_VERSION_STRING),
                  "HTTPS / TLS 1.2+ transport"});
  // BOOST_VERSION packs major * 100000 + minor * 100 + patch, so 108300 prints as 1.83.
  rows.push_back({"HTTP/1.1 server", "library", true, true,
                  fmt::format("built-in (Boost {}.{})", BOOST_VERSION / 100000,
                              BOOST_VERSION / 100 % 1000),
                  "Threaded HTTP/HTTPS server"});
  rows.push_back({"MariaDB Connector/C", "library", false, true, mysql_get_client_info(),
                  "MySQL/MariaDB backend driver (preferred)"});
  // The unversioned name is tried only when the versioned one does not load.
  bool mysqlclient = library_loadable("libmysqlclient.so.21") ||
                     library_loadable("libmysqlclient.so");
  rows.push_back({"libmysqlclient", "library", false, mysqlclient,
                  mysqlclient ? "present" : "NOT FOUND", "MySQL/MariaDB fallback driver"});
  rows.push_back({"OpenSSL X509", "library", false, true, OpenSSL_version(OPENSSL_VERSION_STRING),
                  "In-process self-signed TLS certificate generation"});
  std::string openssl_cli = find_in_path("openssl");
  rows.push_back({"openssl", "command", false, !openssl_cli.empty(),
                  openssl_cli.empty() ? "NOT FOUND IN PATH" : openssl_cli,
                  "CLI self-signed TLS certificate generation"});
  return rows;
}

std::string format_dependency_table(const std::vector<ComponentStatus>& rows) {
  const std::string rule(76, '=');
  std::string out = rule + "\n" + std::string(PRODUCT_TITLE) + "\n" + rule + "\n";
  for (const auto& r : rows) {
    // An absent optional component reads OPTIONAL, so MISSING is kept for rows the server
    // requires.
    const char* status = r.available ? "OK     " : (r.required ? "MISSING" : "OPTIONAL");
    out += fmt::format("  [{}] {} {:<24} | {:<24} | {}\n", status, r.required ? "(REQ)" : "(OPT)",
                       r.name, r.detail, r.purpose);
  }
  out += rule;
  return out;
}

}  // namespace quellor::server
