// The server configuration record and its reader: command line over environment over built-ins.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/http/limits.hpp"

namespace quellor::server {

// One record holding every setting; filled once at start-up and never changed afterwards.
struct ServerConfig {
  std::string host;
  int port = 0;
  std::string db_path;
  std::string db_url;
  std::string mysql_host;
  int mysql_port = 3306;
  std::string mysql_user = "root";
  std::string mysql_password;
  std::string mysql_database = "quellor";
  bool mysql_ssl = false;
  double max_ram_gb = 0;
  std::string login_password;
  std::string login_user;
  double session_ttl_sec = 0;
  bool allow_public_ingest = false;
  std::optional<std::string> clean_password;
  double auto_snapshot_sec = 0;
  double auto_optimize_sec = 0;
  bool https = false;
  std::string ssl_cert;
  std::string ssl_key;
  std::string ssl_ca;
  bool ssl_self_signed = false;
  std::string ssl_san;
  bool ssl_regen_cert = false;
  int http_ingest_port = 0;
  double node_timeout_sec = 0;
  std::string reports_dir;
  int gone_after_sweeps = 0;
  // Days change and presence events are kept by every optimization; 0: the built-in 14-day
  // change-log rule alone.
  int retain_days = 0;
  double gone_min_sec = 0;
  bool quiet_logs = false;
  // Webhook URLs that get an alert for every presence event and node status change; the secret
  // signs their bodies (empty: unsigned); alerts waiting per URL before the oldest is dropped.
  std::vector<std::string> alert_webhooks;
  std::string alert_secret;
  int alert_queue_size = 1000;
  // Time limits of slow or stalled clients and the bound on connections served at once.
  http::ConnectionLimits http_limits;

  // HTTPS is on with --https, --ssl-self-signed, or both a certificate and a key path.
  bool https_enabled() const;
  // The website login is on when the login password is not blank.
  bool login_enabled() const;
};

// What the command line asks for.
struct CommandLine {
  ServerConfig config;
  bool help = false;        // print `help_text` and exit 0
  bool check_deps = false;  // print the component table and exit 0
  bool seed = false;        // seed demo data at start-up
  std::string help_text;
};

// A command-line fault: unknown option, missing value, value that does not parse. Exit 2.
class UsageError : public std::runtime_error {
 public:
  UsageError(std::string usage, const std::string& message)
      : std::runtime_error(message), usage_(std::move(usage)) {}
  const std::string& usage() const { return usage_; }

 private:
  std::string usage_;
};

// An environment value of a numeric setting that does not parse. Start-up stops, exit 1.
class EnvironmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A configuration that parses but cannot be served (a port out of range, a password its guard
// refuses, a feature this build lacks). Start-up stops with the message, exit 1.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the settings that stop start-up before anything is opened: a listen port outside
// 0-65535 (0 binds any free port), an ingest port above 65535 (0 or below means no ingest
// listener), an alert webhook that is not an http:// or https:// URL, a clean password or a login
// password that its guard refuses (fewer than 4 characters after trimming; a blank login password
// only leaves the login off, an empty clean password leaves the clean disabled). Throws
// StartupError with the message for the error stream.
void check_startup_config(const ServerConfig& config);

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_environment();

// Parses `args` (without the program name) with defaults drawn from `env`.
// Throws EnvironmentError first (environment numbers are read before the command line), then
// UsageError for command-line faults.
CommandLine parse_command_line(const std::vector<std::string>& args, const EnvLookup& env);

// The program name of usage texts: $QUELLOR_PROG when set and not empty, else "Quellor-Server".
std::string program_name(const EnvLookup& env);

}  // namespace quellor::server
