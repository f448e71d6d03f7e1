/*
 * Turns environment variables and command-line arguments into one configuration, and refuses some
 * values the server could not start with. parse_command_line fills the configuration from built-in
 * defaults and the environment first, then lets the arguments overwrite it. One option table feeds
 * the parser, the usage line and the help text, so the three agree on names and on which options
 * take a value. Variables are read through a lookup function that the caller passes in, and
 * process_environment supplies the one for the real process. check_startup_config is a separate
 * step that the parser does not call: it changes nothing and throws at the first broken rule.
 */
#include "server/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "common/text.hpp"
#include "server/alerts/alert.hpp"
#include "server/constants.hpp"

namespace quellor::server {

// Either flag is enough by itself, but a certificate path counts only together with a key path:
// with just one of the two set and no flag, HTTPS stays off.
bool ServerConfig::https_enabled() const {
  return https || ssl_self_signed || (!ssl_cert.empty() && !ssl_key.empty());
}

// A password of nothing but whitespace counts as no password, so check_startup_config skips the
// length rule for it instead of refusing it.
bool ServerConfig::login_enabled() const { return !trim(login_password).empty(); }

namespace {

constexpr int kMaxPort = 65535;

// The password guard's length rule: at least 4 characters (code points) after trimming.
void check_guarded_password(const std::string& password, const char* label) {
  // Trimming serves the measurement only and the configured string keeps its spaces: " abc "
  // counts as 3 and is refused, " abcd " counts as 4 and passes.
  if (utf8_length(trim(password)) < 4) {
    throw StartupError(fmt::format("{} must be at least 4 characters long.", label));
  }
}

}  // namespace

// Stops at the first violation, so a configuration with several problems reports them one start at
// a time. Returning normally is the only sign of success.
void check_startup_config(const ServerConfig& config) {
  // In the order start-up would meet them: the guards, then binding the listeners.
  if (config.clean_password && !config.clean_password->empty()) {
    // An unset or empty clean password is skipped, but one made only of spaces is not empty: it
    // gets here, trims to 0 characters and is refused. The login password differs, since blank
    // means off there.
    check_guarded_password(*config.clean_password, "DB clean password");
  }
  if (config.login_enabled()) {
    check_guarded_password(config.login_password, "Website login password");
  }
  // Port 0 is accepted; -1 and 65536 are refused.
  if (config.port < 0 || config.port > kMaxPort) {
    throw StartupError(
        fmt::format("Listen port out of range: --port {} (must be 0-{}).", config.port, kMaxPort));
  }
  for (const auto& url : config.alert_webhooks) {
    if (!alerts::is_webhook_url(url)) {
      // The message shows the output of redacted_url, not the configured string, because a webhook
      // URL can carry credentials and this text may end up in logs.
      throw StartupError(fmt::format("Alert webhook is not an http:// or https:// URL: {}",
                                     alerts::redacted_url(url)));
    }
  }
  if (config.http_ingest_port > kMaxPort) {
    throw StartupError(fmt::format(
        "HTTP ingest port out of range: --http-ingest-port {} (must be 0-{}; 0 means no ingest "
        "listener).",
        config.http_ingest_port, kMaxPort));
  }
}

// Keeps "unset" (nullopt) apart from "set but empty" (an empty string), a difference env_pair
// depends on. The value is copied because the pointer from getenv may stop being valid when the
// environment changes.
EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// A variable that is set but empty counts as unset, so the usage and error texts never start with
// a blank program name.
std::string program_name(const EnvLookup& env) {
  auto v = env("QUELLOR_PROG");
  if (v && !v->empty()) return *v;
  return std::string(DEFAULT_PROG);
}

namespace {

// Decides how the parser treats an option: Flag takes no value, Int and Number are parsed and
// refused when malformed, Text is stored as given.
enum class Kind { Text, Int, Number, Flag };

// A Flag entry has a null metavar and the other kinds have one. The parser looks at kind while
// usage and help look at metavar, so a new entry must keep the two in step.
struct OptionSpec {
  const char* name;
  const char* metavar;
  Kind kind;
  const char* help;
};

// Every option in the order usage and help list them.
const std::vector<OptionSpec>& option_specs() {
  // Built once, on the first call, and never changed afterwards. parse_command_line keeps pointers
  // to these elements, which stay valid only because the vector does not grow or move.
  static const std::vector<OptionSpec> specs = {
      {"--host", "HOST", Kind::Text, "Bind host (default: 0.0.0.0)"},
      {"--port", "PORT", Kind::Int, "Listen port (default: 8080)"},
      {"--db", "DB", Kind::Text, "SQLite DB file path (default: quellor_server.db)"},
      {"--db-url", "DB_URL", Kind::Text,
       "Database URL: sqlite:///<path> or mysql://<user>:<password>@<host>:<port>/<database>"},
      {"--mysql-host", "MYSQL_HOST", Kind::Text, "MySQL host (enables MySQL backend)"},
      {"--mysql-port", "MYSQL_PORT", Kind::Int, "MySQL port (default: 3306)"},
      {"--mysql-user", "MYSQL_USER", Kind::Text, "MySQL username"},
      {"--mysql-password", "MYSQL_PASSWORD", Kind::Text, "MySQL password"},
      {"--mysql-database", "MYSQL_DATABASE", Kind::Text, "MySQL database name"},
      {"--mysql-ssl", nullptr, Kind::Flag, "Require TLS/SSL for MySQL connection"},
      {"--max-ram-gb", "MAX_RAM_GB", Kind::Number,
       "Target max RAM budget in GB for caches & memory governor (default: 5.0)"},
      {"--login-password", "LOGIN_PASSWORD", Kind::Text,
       "Optional password to require login for the web dashboard (leave empty for open access)"},
      {"--login-user", "LOGIN_USER", Kind::Text,
       "Optional username required alongside --login-password (leave empty for password-only "
       "login)"},
      {"--session-ttl-sec", "SESSION_TTL_SEC", Kind::Number,
       "Website login session timeout in seconds (default: 43200 = 12h)"},
      {"--allow-public-ingest", nullptr, Kind::Flag,
       "When --login-password is set, allow unauthenticated POST /api/ingest and minimal GET "
       "/api/health (clock sync) from SDR nodes"},
      {"--clean-password", "CLEAN_PASSWORD", Kind::Text, "Password for DB clean"},
      {"--auto-snapshot-sec", "AUTO_SNAPSHOT_SEC", Kind::Number,
       "Auto-snapshot interval in seconds (0 to disable, default: 180)"},
      {"--auto-optimize-sec", "AUTO_OPTIMIZE_SEC", Kind::Number,
       "Auto-optimize DB interval in seconds (0 to disable, default: 600)"},
      {"--https", nullptr, Kind::Flag,
       "Enable HTTPS/TLS (auto-generates self-signed cert if none provided)"},
      {"--ssl-cert", "SSL_CERT", Kind::Text, "Path to PEM TLS certificate file"},
      {"--ssl-key", "SSL_KEY", Kind::Text, "Path to PEM TLS private key file"},
      {"--ssl-ca", "SSL_CA", Kind::Text, "Optional CA certificate bundle"},
      {"--ssl-self-signed", nullptr, Kind::Flag,
       "Generate/reuse self-signed TLS cert (includes localhost + LAN IP/hostname SANs)"},
      {"--ssl-san", "SSL_SAN", Kind::Text,
       "Extra comma-separated DNS names or IP addresses for the self-signed certificate's "
       "subject alternative names (e.g. 192.168.1.50,sdr-station.local)"},
      {"--ssl-regen-cert", nullptr, Kind::Flag,
       "Force regeneration of self-signed TLS cert with current LAN IP & --ssl-san entries"},
      {"--http-ingest-port", "HTTP_INGEST_PORT", Kind::Int,
       "Optional plain-HTTP port for upstream POST /api/ingest only (useful when web UI uses "
       "--https with self-signed certs)"},
      {"--node-timeout-sec", "NODE_TIMEOUT_SEC", Kind::Number,
       "Seconds without heartbeat before a node is marked OFFLINE & isolated from live "
       "calculations (0 to disable, default: 120)"},
      {"--reports-dir", "REPORTS_DIR", Kind::Text,
       "Directory to also save 24h (12:00->12:00) CSV/JSON reports (empty string for DB-only, "
       "default: reports_24h)"},
      {"--gone-after-sweeps", "GONE_AFTER_SWEEPS", Kind::Int,
       "Consecutive COMPLETED sweeps missed before marking a signal missing in Tab 10 & 24h "
       "reports (default: 3)"},
      {"--gone-min-sec", "GONE_MIN_SEC", Kind::Number,
       "Optional minimum elapsed seconds before marking a signal GONE in Tab 10 (default: 0.0)"},
      {"--retain-days", "RETAIN_DAYS", Kind::Int,
       "Days of signal change and presence events kept; every DB optimization prunes older "
       "ones (0 = keep presence events and prune change events after 14 days, default: 0; env "
       "QUELLOR_RETAIN_DAYS)"},
      {"--alert-webhook", "URL", Kind::Text,
       "POST a JSON alert to this http:// or https:// URL for every signal that disappears or "
       "returns and every node that goes OFFLINE or comes back ONLINE; repeat for more URLs "
       "(env QUELLOR_ALERT_WEBHOOK: URLs separated by spaces)"},
      {"--alert-secret", "SECRET", Kind::Text,
       "Sign alert bodies: header X-Quellor-Signature: sha256=<hex HMAC-SHA256 of the body> "
       "(prefer env QUELLOR_ALERT_SECRET: command lines are visible to other local users)"},
      {"--alert-queue-size", "N", Kind::Int,
       "Alerts waiting per webhook URL; when full the oldest is dropped and counted in "
       "quellor_alerts_dropped_total (at least 1, default: 1000; env QUELLOR_ALERT_QUEUE_SIZE). "
       "Delivery: 10 s per request, up to 8 attempts within 60 s on any answer outside 2xx"},
      {"--check-deps", nullptr, Kind::Flag,
       "Check and list server dependencies (no install) and exit"},
      {"--seed", nullptr, Kind::Flag, "Seed realistic live + past snapshots on startup"},
      {"--quiet", nullptr, Kind::Flag, "Suppress normal HTTP access logs (errors still print)"},
      {"--head-timeout-sec", "HEAD_TIMEOUT_SEC", Kind::Number,
       "Seconds a client may take to send a request's line and headers; a new connection counts "
       "from its acceptance (0 for no limit, default: 15; env QUELLOR_HEAD_TIMEOUT_SEC)"},
      {"--idle-timeout-sec", "IDLE_TIMEOUT_SEC", Kind::Number,
       "Seconds a kept-alive connection may wait for its next request (0 for no limit, "
       "default: 60; env QUELLOR_IDLE_TIMEOUT_SEC)"},
      {"--body-timeout-sec", "BODY_TIMEOUT_SEC", Kind::Number,
       "Seconds a request body may stall without a byte arriving (0 for no limit, default: 30; "
       "env QUELLOR_BODY_TIMEOUT_SEC)"},
      {"--write-timeout-sec", "WRITE_TIMEOUT_SEC", Kind::Number,
       "Seconds a response write (event streams and exports included) may stall without a byte "
       "going out (0 for no limit, default: 30; env QUELLOR_WRITE_TIMEOUT_SEC)"},
      {"--max-connections", "MAX_CONNECTIONS", Kind::Int,
       "Connections served at once per listener; beyond it the longest-idle one is closed, or "
       "when all are busy the newcomer gets 503 (at least 1, default: 256; env "
       "QUELLOR_MAX_CONNECTIONS)"},
  };
  return specs;
}

// Also placed in front of each command-line error, not only in the help text.
std::string usage_line(const std::string& prog) {
  std::string line = "usage: " + prog + " [-h]";
  for (const auto& o : option_specs()) {
    // An option with a value gives " [--port PORT]", a flag gives " [--https]".
    line += o.metavar ? fmt::format(" [{} {}]", o.name, o.metavar) : fmt::format(" [{}]", o.name);
  }
  return line;
}

std::string help_text(const std::string& prog) {
  std::string out = usage_line(prog) + "\n\n" + std::string(PRODUCT_TITLE) + "\n\noptions:\n";
  // -h is not in the option table, so it is written by hand here, in usage_line and in the
  // parser's loop; a change to it has to touch all three.
  out += "  -h, --help            show this help message and exit\n";
  for (const auto& o : option_specs()) {
    std::string head =
        o.metavar ? fmt::format("  {} {}", o.name, o.metavar) : fmt::format("  {}", o.name);
    // Help texts start at column 22. "  --port PORT" has 13 characters and is padded on the same
    // line; "  --login-password LOGIN_PASSWORD" has 33 and pushes its help to the next line. The
    // strict comparison leaves at least one space between the two parts.
    if (head.size() < 22) {
      out += fmt::format("{:<22}{}\n", head, o.help);
    } else {
      out += head + "\n" + std::string(22, ' ') + o.help + "\n";
    }
  }
  return out;
}

// First variable when set and not empty; else the second when set (even empty); else nullopt.
std::optional<std::string> env_pair(const EnvLookup& env, const char* first, const char* second) {
  auto a = env(first);
  if (a && !a->empty()) return a;
  // With no second name, an empty first variable is the same as an unset one, and the caller's
  // fallback applies.
  if (second == nullptr) return std::nullopt;
  return env(second);
}

// Returns the fallback only when env_pair finds nothing. Text that does not parse throws instead,
// so a typing error cannot quietly become the default. No range is applied here; callers that need
// one add it themselves.
double env_number(const EnvLookup& env, const char* first, const char* second, double fallback) {
  auto v = env_pair(env, first, second);
  if (!v) return fallback;
  auto parsed = parse_float_strict(*v);
  if (!parsed) {
    // env_pair does not tell which variable supplied the value, so its test is repeated to name
    // the right one. When `second` is null, a value can only have come from a non-empty `first`,
    // so the null name is never chosen for the message.
    throw EnvironmentError(fmt::format("invalid numeric value in environment: {}={:?}",
                                       env(first) && !env(first)->empty() ? first : second, *v));
  }
  return *parsed;
}

// An integer setting from the environment, clamped to [lo, hi]; nullopt when unset or empty.
// A value that does not parse stops start-up (EnvironmentError).
std::optional<int> env_int(const EnvLookup& env, const char* name, long long lo, long long hi) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  auto parsed = parse_int_strict(*v);
  if (!parsed) {
    throw EnvironmentError(fmt::format("invalid integer value in environment: {}={:?}", name, *v));
  }
  // Clamped as long long before the cast, so a huge number cannot wrap around to a small or
  // negative int. With the limits used for QUELLOR_MAX_CONNECTIONS, 0 becomes 1 and 5000000
  // becomes 1000000. Callers must pass limits that fit an int.
  return static_cast<int>(std::clamp<long long>(*parsed, lo, hi));
}

}  // namespace

// Throws EnvironmentError for a bad variable and UsageError for bad arguments. Later arguments
// overwrite earlier ones, except that webhooks add up. Flags can only switch something on, so the
// command line has no way to undo one.
CommandLine parse_command_line(const std::vector<std::string>& args, const EnvLookup& env) {
  const std::string prog = program_name(env);
  CommandLine cl;
  ServerConfig& c = cl.config;

  // Defaults, some of them from the environment. Numbers are read before the command line,
  // so a bad environment number stops start-up even when the option is given.
  c.host = DEFAULT_HOST;
  c.port = DEFAULT_PORT;
  c.db_path = DEFAULT_DB;
  c.db_url = env_pair(env, "QUELLOR_DB_URL", "PELLMAR_DB_URL").value_or("");
  c.max_ram_gb = env_number(env, "QUELLOR_MAX_RAM_GB", "PELLMAR_MAX_RAM_GB", BUILTIN_MAX_RAM_GB);
  c.login_password = env_pair(env, "QUELLOR_LOGIN_PASSWORD", "PELLMAR_LOGIN_PASSWORD").value_or("");
  c.login_user = env_pair(env, "QUELLOR_LOGIN_USER", "PELLMAR_LOGIN_USER").value_or("");
  c.session_ttl_sec = DEFAULT_SESSION_TTL_SEC;
  // Stays an optional, unlike the login settings above, which turn unset into an empty string.
  c.clean_password = env_pair(env, "QUELLOR_CLEAN_PASSWORD", "PELLMAR_CLEAN_PASSWORD");
  c.auto_snapshot_sec = DEFAULT_AUTO_SNAPSHOT_SEC;
  c.auto_optimize_sec = DEFAULT_AUTO_OPTIMIZE_SEC;
  c.node_timeout_sec = env_number(env, "QUELLOR_NODE_TIMEOUT_SEC", "PELLMAR_NODE_TIMEOUT_SEC",
                                  BUILTIN_NODE_TIMEOUT_SEC);
  {
    // Not done with env_pair, because that would let an empty second variable through. Here an
    // empty value in either variable falls back to the built-in directory, so the empty string
    // that means DB-only has to come from --reports-dir.
    auto a = env("QUELLOR_REPORTS_DIR");
    auto b = env("PELLMAR_REPORTS_DIR");
    c.reports_dir = (a && !a->empty())   ? *a
                    : (b && !b->empty()) ? *b
                                         : std::string(BUILTIN_REPORTS_DIR);
  }
  c.gone_after_sweeps = env_int(env, "QUELLOR_GONE_AFTER_SWEEPS", 1, 1'000'000'000)
                            .value_or(BUILTIN_GONE_AFTER_SWEEPS);
  // A negative minimum from the environment is raised to 0.
  c.gone_min_sec =
      std::max(0.0, env_number(env, "QUELLOR_GONE_MIN_SEC", nullptr, BUILTIN_GONE_MIN_SEC));
  c.retain_days = env_int(env, "QUELLOR_RETAIN_DAYS", 0, 1'000'000).value_or(0);
  {
    if (auto v = env("QUELLOR_ALERT_WEBHOOK")) {
      // Extraction splits on any run of whitespace, so an empty or blank variable adds no URL.
      // Order and duplicates are kept.
      std::istringstream words(*v);
      for (std::string url; words >> url;) c.alert_webhooks.push_back(url);
    }
    c.alert_secret = env("QUELLOR_ALERT_SECRET").value_or("");
    // The fallback is the value the field already holds, so the default is kept in the
    // configuration type and not repeated here. The connection limits below work the same way.
    c.alert_queue_size =
        env_int(env, "QUELLOR_ALERT_QUEUE_SIZE", 1, 10'000'000).value_or(c.alert_queue_size);
  }
  {
    http::ConnectionLimits& l = c.http_limits;
    l.head_timeout_sec = env_number(env, "QUELLOR_HEAD_TIMEOUT_SEC", nullptr, l.head_timeout_sec);
    l.idle_timeout_sec = env_number(env, "QUELLOR_IDLE_TIMEOUT_SEC", nullptr, l.idle_timeout_sec);
    l.body_timeout_sec = env_number(env, "QUELLOR_BODY_TIMEOUT_SEC", nullptr, l.body_timeout_sec);
    l.write_timeout_sec =
        env_number(env, "QUELLOR_WRITE_TIMEOUT_SEC", nullptr, l.write_timeout_sec);
    l.max_connections =
        env_int(env, "QUELLOR_MAX_CONNECTIONS", 1, 1'000'000).value_or(l.max_connections);
  }

  std::map<std::string, const OptionSpec*> by_name;
  for (const auto& o : option_specs()) by_name[o.name] = &o;

  // Builds the exception but does not throw it. The call sites write `throw fail(...)`, which
  // keeps the end of the control flow visible there.
  auto fail = [&](const std::string& msg) -> UsageError {
    return UsageError(usage_line(prog), fmt::format("{}: error: {}", prog, msg));
  };

  // Unknown arguments are gathered and reported together after the loop. A bad value for a known
  // option throws inside the loop and is therefore reported first.
  std::vector<std::string> unknown;
  bool webhooks_from_command_line = false;  // the first --alert-webhook replaces the env list
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends parsing at once: later arguments are not looked at and unknown ones seen so far
    // are not reported. The environment was read before, so a bad number there still wins over -h.
    if (arg == "-h" || arg == "--help") {
      cl.help = true;
      cl.help_text = help_text(prog);
      return cl;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      // Splits at the first '=' only, so the value may contain more of them: "--db-url=a=b" gives
      // the name "--db-url" and the value "a=b". "--login-user=" gives an empty value, which is
      // not the same as no inline value.
      auto eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    // Names must match in full; a shortened form such as "--mysql-pass" is unknown.
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      // Only this argument is set aside, since it is not known whether it takes a value. For
      // "--foo bar" the next round finds "bar" unknown as well, and both are listed.
      unknown.push_back(arg);
      continue;
    }
    const OptionSpec& o = *it->second;
    std::string value;
    if (o.kind == Kind::Flag) {
      // Even an empty inline value is refused for a flag, as in "--https=".
      if (inline_value)
        throw fail(
            fmt::format("argument {}: ignored explicit argument '{}'", o.name, *inline_value));
    } else if (inline_value) {
      // Taken without the dash test below, so "--login-password=-secret" is the way to pass a text
      // value that starts with a dash.
      value = *inline_value;
    } else {
      // A following argument that looks like an option is not taken as the value.
      if (i + 1 >= args.size() ||
          (args[i + 1].size() > 1 && args[i + 1][0] == '-' && !parse_float_strict(args[i + 1]))) {
        // "--port --https" ends here, while "--port -5" passes because -5 is a number. A lone "-"
        // and an empty argument are accepted as values too, since the dash test needs more than
        // one character.
        throw fail(fmt::format("argument {}: expected one argument", o.name));
      }
      // Moves the index past the value, so the loop does not read it again as an option.
      value = args[++i];
    }
    long long ival = 0;
    double dval = 0;
    if (o.kind == Kind::Int) {
      auto p = parse_int_strict(value);
      // The range test has to come before the cast to int further down. 2147483648 is refused
      // here, whereas env_int would clamp it.
      if (!p || *p < INT32_MIN || *p > INT32_MAX) {
        throw fail(fmt::format("argument {}: invalid int value: '{}'", o.name, value));
      }
      ival = *p;
    } else if (o.kind == Kind::Number) {
      auto p = parse_float_strict(value);
      if (!p) throw fail(fmt::format("argument {}: invalid float value: '{}'", o.name, value));
      dval = *p;
    }
    const std::string n = o.name;
    int iv = static_cast<int>(ival);
    // Each name in the option table needs a branch in this chain. An entry without one would be
    // accepted and its value dropped, because the chain has no final else.
    if (n == "--host")
      c.host = value;
    else if (n == "--port")
      c.port = iv;
    else if (n == "--db")
      c.db_path = value;
    else if (n == "--db-url")
      c.db_url = value;
    else if (n == "--mysql-host")
      c.mysql_host = value;
    else if (n == "--mysql-port")
      c.mysql_port = iv;
    else if (n == "--mysql-user")
      c.mysql_user = value;
    else if (n == "--mysql-password")
      c.mysql_password = value;
    else if (n == "--mysql-database")
      c.mysql_database = value;
    else if (n == "--mysql-ssl")
      c.mysql_ssl = true;
    else if (n == "--max-ram-gb")
      c.max_ram_gb = dval;
    else if (n == "--login-password")
      c.login_password = value;
    else if (n == "--login-user")
      c.login_user = value;
    else if (n == "--session-ttl-sec")
      c.session_ttl_sec = dval;
    else if (n == "--allow-public-ingest")
      c.allow_public_ingest = true;
    else if (n == "--clean-password")
      c.clean_password = value;
    else if (n == "--auto-snapshot-sec")
      c.auto_snapshot_sec = dval;
    else if (n == "--auto-optimize-sec")
      c.auto_optimize_sec = dval;
    else if (n == "--https")
      c.https = true;
    else if (n == "--ssl-cert")
      c.ssl_cert = value;
    else if (n == "--ssl-key")
      c.ssl_key = value;
    else if (n == "--ssl-ca")
      c.ssl_ca = value;
    else if (n == "--ssl-self-signed")
      c.ssl_self_signed = true;
    else if (n == "--ssl-san")
      c.ssl_san = value;
    else if (n == "--ssl-regen-cert")
      c.ssl_regen_cert = true;
    else if (n == "--http-ingest-port")
      c.http_ingest_port = iv;
    else if (n == "--node-timeout-sec")
      c.node_timeout_sec = dval;
    else if (n == "--reports-dir")
      c.reports_dir = value;
    else if (n == "--gone-after-sweeps")
      c.gone_after_sweeps = iv;
    else if (n == "--gone-min-sec")
      c.gone_min_sec = dval;
    else if (n == "--retain-days")
      c.retain_days = std::max(0, iv);
    else if (n == "--alert-webhook") {
      // With two URLs in the environment and --alert-webhook given twice, the first use empties
      // the list and adds its URL, and the second only adds, leaving the two from the command
      // line.
      if (!webhooks_from_command_line) c.alert_webhooks.clear();
      webhooks_from_command_line = true;
      c.alert_webhooks.push_back(value);
    } else if (n == "--alert-secret")
      c.alert_secret = value;
    else if (n == "--alert-queue-size")
      c.alert_queue_size = std::max(1, iv);
    else if (n == "--check-deps")
      cl.check_deps = true;
    else if (n == "--seed")
      cl.seed = true;
    else if (n == "--quiet")
      c.quiet_logs = true;
    else if (n == "--head-timeout-sec")
      c.http_limits.head_timeout_sec = dval;
    else if (n == "--idle-timeout-sec")
      c.http_limits.idle_timeout_sec = dval;
    else if (n == "--body-timeout-sec")
      c.http_limits.body_timeout_sec = dval;
    else if (n == "--write-timeout-sec")
      c.http_limits.write_timeout_sec = dval;
    else if (n == "--max-connections")
      c.http_limits.max_connections = std::max(1, iv);
  }
  // Checked last, so the message can list the unknown arguments in the order given, separated by
  // single spaces.
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& u : unknown) joined += (joined.empty() ? "" : " ") + u;
    throw fail("unrecognized arguments: " + joined);
  }
  return cl;
}

}  // namespace quellor::server
