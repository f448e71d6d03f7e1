// Command line and environment: defaults, fallbacks between variables, precedence and faults.
#include "server/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellor::server {
namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// Stands in for the process environment, so each case sees just the variables it lists and nothing
// from the machine running the tests. The lambda captures the map by value because callers pass
// temporaries such as env_of({}), which are gone before a stored lookup would be called. A missing
// name gives nullopt while a variable set to nothing gives an empty string, and the fallback rules
// below depend on that difference.
EnvLookup env_of(const Env& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Shortcut for cases that need just the configuration. The help, check_deps and seed flags sit on
// CommandLine beside it, so tests of those call parse_command_line directly.
ServerConfig parse(const Args& args, const Env& vars = {}) {
  return parse_command_line(args, env_of(vars)).config;
}

// Pins the built-in values that the later fallback cases return to, so changing a default here
// also means changing the rows that expect it, such as 3 sweeps or reports_24h.
TEST(ConfigTest, DefaultsWithoutOptionsOrEnvironment) {
  CommandLine cl = parse_command_line({}, env_of({}));
  const ServerConfig& c = cl.config;
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.db_path, "quellor_server.db");
  EXPECT_EQ(c.db_url, "");
  EXPECT_EQ(c.mysql_host, "");
  EXPECT_EQ(c.mysql_port, 3306);
  EXPECT_EQ(c.mysql_user, "root");
  EXPECT_EQ(c.mysql_password, "");
  EXPECT_EQ(c.mysql_database, "quellor");
  EXPECT_FALSE(c.mysql_ssl);
  EXPECT_DOUBLE_EQ(c.max_ram_gb, 5.0);
  EXPECT_EQ(c.login_password, "");
  EXPECT_EQ(c.login_user, "");
  EXPECT_DOUBLE_EQ(c.session_ttl_sec, 43200.0);
  EXPECT_FALSE(c.allow_public_ingest);
  // No clean password at all is nullopt, which is distinct from one given as an empty string;
  // CleanPasswordSources covers both.
  EXPECT_FALSE(c.clean_password.has_value());
  EXPECT_DOUBLE_EQ(c.auto_snapshot_sec, 180.0);
  EXPECT_DOUBLE_EQ(c.auto_optimize_sec, 600.0);
  EXPECT_FALSE(c.https);
  EXPECT_EQ(c.ssl_cert, "");
  EXPECT_EQ(c.ssl_key, "");
  EXPECT_EQ(c.ssl_ca, "");
  EXPECT_FALSE(c.ssl_self_signed);
  EXPECT_EQ(c.ssl_san, "");
  EXPECT_FALSE(c.ssl_regen_cert);
  EXPECT_EQ(c.http_ingest_port, 0);
  EXPECT_DOUBLE_EQ(c.node_timeout_sec, 120.0);
  EXPECT_EQ(c.reports_dir, "reports_24h");
  EXPECT_EQ(c.gone_after_sweeps, 3);
  EXPECT_DOUBLE_EQ(c.gone_min_sec, 0.0);
  EXPECT_FALSE(c.quiet_logs);
  // These two are computed from other settings rather than stored; HttpsEnabledRule and
  // LoginEnabledRule work through their inputs.
  EXPECT_FALSE(c.https_enabled());
  EXPECT_FALSE(c.login_enabled());
  EXPECT_FALSE(cl.help);
  EXPECT_FALSE(cl.check_deps);
  EXPECT_FALSE(cl.seed);
}

// Text settings drawn from a pair of variables: the first when set and not empty, else the
// second when set (an empty second is used as it is), else the built-in value.
struct TextEnvCase {
  const char* label;
  Env env;
  // A pointer to member lets one table check different settings: each row names the field it is
  // about and the loop reads it with c.*tc.field.
  std::string ServerConfig::*field;
  std::string expected;
};

TEST(ConfigTest, TextEnvironmentFallbacks) {
  using C = ServerConfig;
  const TextEnvCase cases[] = {
      {"db_url first",
       {{"QUELLOR_DB_URL", "sqlite:///a.db"}, {"PELLMAR_DB_URL", "sqlite:///b.db"}},
       &C::db_url,
       "sqlite:///a.db"},
      {"db_url empty first",
       {{"QUELLOR_DB_URL", ""}, {"PELLMAR_DB_URL", "sqlite:///b.db"}},
       &C::db_url,
       "sqlite:///b.db"},
      {"db_url second only",
       {{"PELLMAR_DB_URL", "mysql://u:p@h:1/d"}},
       &C::db_url,
       "mysql://u:p@h:1/d"},
      {"login password first",
       {{"QUELLOR_LOGIN_PASSWORD", "s3cret"}},
       &C::login_password,
       "s3cret"},
      {"login password empty first",
       {{"QUELLOR_LOGIN_PASSWORD", ""}, {"PELLMAR_LOGIN_PASSWORD", "other"}},
       &C::login_password,
       "other"},
      {"login password empty second",
       {{"QUELLOR_LOGIN_PASSWORD", ""}, {"PELLMAR_LOGIN_PASSWORD", ""}},
       &C::login_password,
       ""},
      {"login user first wins",
       {{"QUELLOR_LOGIN_USER", "ops"}, {"PELLMAR_LOGIN_USER", "x"}},
       &C::login_user,
       "ops"},
      {"login user second", {{"PELLMAR_LOGIN_USER", "x"}}, &C::login_user, "x"},
      {"reports dir first",
       {{"QUELLOR_REPORTS_DIR", "/r1"}, {"PELLMAR_REPORTS_DIR", "/r2"}},
       &C::reports_dir,
       "/r1"},
      {"reports dir empty first",
       {{"QUELLOR_REPORTS_DIR", ""}, {"PELLMAR_REPORTS_DIR", "/r2"}},
       &C::reports_dir,
       "/r2"},
      // Unlike the other pairs, an empty second reports directory is skipped too.
      {"reports dir both empty",
       {{"QUELLOR_REPORTS_DIR", ""}, {"PELLMAR_REPORTS_DIR", ""}},
       &C::reports_dir,
       "reports_24h"},
      {"reports dir second empty", {{"PELLMAR_REPORTS_DIR", ""}}, &C::reports_dir, "reports_24h"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // The argument list is empty, so whatever the field holds came from the environment or the
    // built-in value.
    ServerConfig c = parse({}, tc.env);
    EXPECT_EQ(c.*tc.field, tc.expected);
  }
}

struct CleanPasswordCase {
  const char* label;
  Env env;
  Args args;
  // Optional rather than plain text, so that a row can tell no password from an empty one.
  std::optional<std::string> expected;
};

// The clean password follows the same order of variables as the text settings, but its last resort
// is nullopt instead of a built-in text.
TEST(ConfigTest, CleanPasswordSources) {
  // An empty first variable with no second one gives nullopt, yet an empty second variable gives
  // an empty string. The two outcomes must stay apart, since StartupChecks shows that an empty
  // password is accepted as a way to disable the clean.
  const CleanPasswordCase cases[] = {
      {"none", {}, {}, std::nullopt},
      {"first",
       {{"QUELLOR_CLEAN_PASSWORD", "wipe1"}, {"PELLMAR_CLEAN_PASSWORD", "wipe2"}},
       {},
       "wipe1"},
      {"empty first",
       {{"QUELLOR_CLEAN_PASSWORD", ""}, {"PELLMAR_CLEAN_PASSWORD", "wipe2"}},
       {},
       "wipe2"},
      {"empty first, unset second", {{"QUELLOR_CLEAN_PASSWORD", ""}}, {}, std::nullopt},
      {"empty second", {{"PELLMAR_CLEAN_PASSWORD", ""}}, {}, ""},
      {"option wins", {{"QUELLOR_CLEAN_PASSWORD", "wipe1"}}, {"--clean-password", "cli"}, "cli"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Compares whole optionals, so nullopt and an empty string do not match each other.
    EXPECT_EQ(parse(tc.args, tc.env).clean_password, tc.expected);
  }
}

struct NumberEnvCase {
  const char* label;
  Env env;
  Args args;
  // Restricted to double fields; the integer settings have tables of their own, since a pointer to
  // a double member cannot refer to them.
  double ServerConfig::*field;
  double expected;
};

// Shows three layers for one number: the option beats the environment, and the environment beats
// the built-in value. The gone_min_sec setting differs from the others in having just one
// variable.
TEST(ConfigTest, NumericEnvironmentFallbacksAndPrecedence) {
  using C = ServerConfig;
  // Watch the edges: spaces around a number are accepted, so " 4 " reads as 4.0, and a node
  // timeout of 0 is kept rather than replaced by the default of 120. For gone_min_sec an empty
  // variable means the default, and -5 is raised to 0.0.
  const NumberEnvCase cases[] = {
      {"ram first",
       {{"QUELLOR_MAX_RAM_GB", "7.5"}, {"PELLMAR_MAX_RAM_GB", "3"}},
       {},
       &C::max_ram_gb,
       7.5},
      {"ram empty first",
       {{"QUELLOR_MAX_RAM_GB", ""}, {"PELLMAR_MAX_RAM_GB", "3"}},
       {},
       &C::max_ram_gb,
       3.0},
      {"ram option wins",
       {{"QUELLOR_MAX_RAM_GB", ""}, {"PELLMAR_MAX_RAM_GB", "3"}},
       {"--max-ram-gb", "2"},
       &C::max_ram_gb,
       2.0},
      {"ram white space allowed", {{"QUELLOR_MAX_RAM_GB", " 4 "}}, {}, &C::max_ram_gb, 4.0},
      {"node timeout first", {{"QUELLOR_NODE_TIMEOUT_SEC", "30"}}, {}, &C::node_timeout_sec, 30.0},
      {"node timeout second",
       {{"PELLMAR_NODE_TIMEOUT_SEC", "45.5"}},
       {},
       &C::node_timeout_sec,
       45.5},
      {"node timeout zero", {{"QUELLOR_NODE_TIMEOUT_SEC", "0"}}, {}, &C::node_timeout_sec, 0.0},
      {"node timeout option wins",
       {{"QUELLOR_NODE_TIMEOUT_SEC", "30"}},
       {"--node-timeout-sec=10"},
       &C::node_timeout_sec,
       10.0},
      {"gone min sec", {{"QUELLOR_GONE_MIN_SEC", "12.5"}}, {}, &C::gone_min_sec, 12.5},
      {"gone min sec empty", {{"QUELLOR_GONE_MIN_SEC", ""}}, {}, &C::gone_min_sec, 0.0},
      {"gone min sec raised to zero", {{"QUELLOR_GONE_MIN_SEC", "-5"}}, {}, &C::gone_min_sec, 0.0},
      {"gone min sec has no second variable",
       {{"PELLMAR_GONE_MIN_SEC", "9"}},
       {},
       &C::gone_min_sec,
       0.0},
      {"gone min sec option wins",
       {{"QUELLOR_GONE_MIN_SEC", "12.5"}},
       {"--gone-min-sec", "1"},
       &C::gone_min_sec,
       1.0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Parses afresh for each row, so no setting carries over from one case to the next.
    EXPECT_DOUBLE_EQ(parse(tc.args, tc.env).*tc.field, tc.expected);
  }
}

struct SweepsCase {
  const char* label;
  Env env;
  Args args;
  int expected;
};

// The sweep count has a floor of 1, so 0 and -4 from the environment both become 1. An empty
// variable leaves the default of 3 instead of failing, and the PELLMAR name is ignored, so 9 there
// also leaves 3.
TEST(ConfigTest, GoneAfterSweepsFromEnvironment) {
  const SweepsCase cases[] = {
      {"unset", {}, {}, 3},
      {"empty", {{"QUELLOR_GONE_AFTER_SWEEPS", ""}}, {}, 3},
      {"set", {{"QUELLOR_GONE_AFTER_SWEEPS", "5"}}, {}, 5},
      {"zero raised to one", {{"QUELLOR_GONE_AFTER_SWEEPS", "0"}}, {}, 1},
      {"negative raised to one", {{"QUELLOR_GONE_AFTER_SWEEPS", "-4"}}, {}, 1},
      {"no second variable", {{"PELLMAR_GONE_AFTER_SWEEPS", "9"}}, {}, 3},
      {"option wins", {{"QUELLOR_GONE_AFTER_SWEEPS", "5"}}, {"--gone-after-sweeps", "7"}, 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(parse(tc.args, tc.env).gone_after_sweeps, tc.expected);
  }
}

struct EnvErrorCase {
  const char* label;
  Env env;
  Args args;
  // Lets a row with two faults show which one was reported, as in the case that pairs a bad
  // variable with --bogus.
  const char* variable;  // named in the message
};

// A numeric variable that does not parse stops start-up, also when the option is given and
// before any command-line fault is looked at.
TEST(ConfigTest, BadEnvironmentNumberIsAnEnvironmentError) {
  // A second variable gets no leniency for being empty: PELLMAR_MAX_RAM_GB set to nothing is
  // parsed as a number and fails, whereas an empty first variable is skipped. Trailing units such
  // as 5GB or 2m fail too, so the whole text must be a number, and the sweep count refuses 2.5
  // because it must be an integer.
  const EnvErrorCase cases[] = {
      {"ram first", {{"QUELLOR_MAX_RAM_GB", "lots"}}, {}, "QUELLOR_MAX_RAM_GB"},
      {"ram second", {{"PELLMAR_MAX_RAM_GB", "5GB"}}, {}, "PELLMAR_MAX_RAM_GB"},
      {"ram empty second is used as it is", {{"PELLMAR_MAX_RAM_GB", ""}}, {}, "PELLMAR_MAX_RAM_GB"},
      {"ram with option",
       {{"QUELLOR_MAX_RAM_GB", "lots"}},
       {"--max-ram-gb", "2"},
       "QUELLOR_MAX_RAM_GB"},
      {"node timeout", {{"QUELLOR_NODE_TIMEOUT_SEC", "2m"}}, {}, "QUELLOR_NODE_TIMEOUT_SEC"},
      {"node timeout with option",
       {{"PELLMAR_NODE_TIMEOUT_SEC", "x"}},
       {"--node-timeout-sec", "1"},
       "PELLMAR_NODE_TIMEOUT_SEC"},
      {"sweeps not a number",
       {{"QUELLOR_GONE_AFTER_SWEEPS", "three"}},
       {},
       "QUELLOR_GONE_AFTER_SWEEPS"},
      {"sweeps not an integer",
       {{"QUELLOR_GONE_AFTER_SWEEPS", "2.5"}},
       {},
       "QUELLOR_GONE_AFTER_SWEEPS"},
      {"sweeps with option",
       {{"QUELLOR_GONE_AFTER_SWEEPS", "x"}},
       {"--gone-after-sweeps", "2"},
       "QUELLOR_GONE_AFTER_SWEEPS"},
      {"gone min sec",
       {{"QUELLOR_GONE_MIN_SEC", "soon"}},
       {"--gone-min-sec", "1"},
       "QUELLOR_GONE_MIN_SEC"},
      {"before a command-line fault",
       {{"QUELLOR_MAX_RAM_GB", "lots"}},
       {"--bogus"},
       "QUELLOR_MAX_RAM_GB"},
      {"before help", {{"QUELLOR_NODE_TIMEOUT_SEC", "x"}}, {"--help"}, "QUELLOR_NODE_TIMEOUT_SEC"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    try {
      parse(tc.args, tc.env);
      // Reached only if parsing returned. Any exception other than EnvironmentError is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "no EnvironmentError";
    } catch (const EnvironmentError& e) {
      // Looks for the variable name anywhere in the message, leaving the rest of the wording free
      // to change.
      EXPECT_NE(std::string(e.what()).find(tc.variable), std::string::npos) << e.what();
    }
  }
}

// Gives each listed option a value that differs from its default, so an option that is parsed but
// never stored, or stored in the wrong field, shows up. A new option needs a pair here and a
// matching check below.
TEST(ConfigTest, EveryOptionSetsItsField) {
  // clang-format off
  const Args args = {
      "--host", "127.0.0.1",   "--port", "9090",        "--db", "/tmp/x.db",
      "--db-url", "sqlite:///y.db",                     "--mysql-host", "db.local",
      "--mysql-port", "3307",  "--mysql-user", "quell", "--mysql-password", "pw",
      "--mysql-database", "sig",                        "--mysql-ssl",
      "--max-ram-gb", "1.5",   "--login-password", "hunter2",
      "--login-user", "admin", "--session-ttl-sec", "600",
      "--allow-public-ingest", "--clean-password", "wipe",
      "--auto-snapshot-sec", "0",                       "--auto-optimize-sec", "30.5",
      "--https",               "--ssl-cert", "c.pem",   "--ssl-key", "k.pem",
      "--ssl-ca", "ca.pem",    "--ssl-self-signed",     "--ssl-san", "10.0.0.2,rx.local",
      "--ssl-regen-cert",      "--http-ingest-port", "9000",
      "--node-timeout-sec", "0",                        "--reports-dir", "",
      "--gone-after-sweeps", "4",                       "--gone-min-sec", "60",
      "--check-deps",          "--seed",                "--quiet"};
  // clang-format on
  CommandLine cl = parse_command_line(args, env_of({}));
  // The environment is empty, so the arguments are the sole source of the values checked from here
  // on.
  const ServerConfig& c = cl.config;
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 9090);
  EXPECT_EQ(c.db_path, "/tmp/x.db");
  EXPECT_EQ(c.db_url, "sqlite:///y.db");
  EXPECT_EQ(c.mysql_host, "db.local");
  EXPECT_EQ(c.mysql_port, 3307);
  EXPECT_EQ(c.mysql_user, "quell");
  EXPECT_EQ(c.mysql_password, "pw");
  EXPECT_EQ(c.mysql_database, "sig");
  EXPECT_TRUE(c.mysql_ssl);
  EXPECT_DOUBLE_EQ(c.max_ram_gb, 1.5);
  EXPECT_EQ(c.login_password, "hunter2");
  EXPECT_EQ(c.login_user, "admin");
  EXPECT_DOUBLE_EQ(c.session_ttl_sec, 600.0);
  EXPECT_TRUE(c.allow_public_ingest);
  // The expected value is wrapped in an optional, so this also proves that a password was set.
  EXPECT_EQ(c.clean_password, std::optional<std::string>("wipe"));
  // Zero is a value in its own right here and must not be taken for a missing one, which would
  // bring back 180.
  EXPECT_DOUBLE_EQ(c.auto_snapshot_sec, 0.0);
  EXPECT_DOUBLE_EQ(c.auto_optimize_sec, 30.5);
  EXPECT_TRUE(c.https);
  EXPECT_EQ(c.ssl_cert, "c.pem");
  EXPECT_EQ(c.ssl_key, "k.pem");
  EXPECT_EQ(c.ssl_ca, "ca.pem");
  EXPECT_TRUE(c.ssl_self_signed);
  EXPECT_EQ(c.ssl_san, "10.0.0.2,rx.local");
  EXPECT_TRUE(c.ssl_regen_cert);
  EXPECT_EQ(c.http_ingest_port, 9000);
  EXPECT_DOUBLE_EQ(c.node_timeout_sec, 0.0);
  // An empty directory given as an option is kept as it is, while an empty environment variable
  // falls through to reports_24h.
  EXPECT_EQ(c.reports_dir, "");
  EXPECT_EQ(c.gone_after_sweeps, 4);
  EXPECT_DOUBLE_EQ(c.gone_min_sec, 60.0);
  // These two are requests to the program rather than server settings, so they are read from the
  // command line result and not from the configuration.
  EXPECT_TRUE(cl.check_deps);
  EXPECT_TRUE(cl.seed);
  EXPECT_TRUE(c.quiet_logs);
  EXPECT_FALSE(cl.help);
}

struct FormCase {
  const char* label;
  Args args;
};

// "--opt value" and "--opt=value" mean the same; the later of two occurrences wins.
TEST(ConfigTest, ValueFormsAgree) {
  // All rows spell the same three settings and must end in the same result. In the last one --port
  // is first 1 and then 9001, and the later value stays. The host ::1 shows that colons in a value
  // have no special meaning.
  const FormCase cases[] = {
      {"separate", {"--port", "9001", "--host", "::1", "--max-ram-gb", "0.5"}},
      {"equals", {"--port=9001", "--host=::1", "--max-ram-gb=0.5"}},
      {"mixed", {"--port=9001", "--host", "::1", "--max-ram-gb=0.5"}},
      {"last wins", {"--port", "1", "--port=9001", "--host=::1", "--max-ram-gb", "0.5"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    ServerConfig c = parse(tc.args);
    EXPECT_EQ(c.port, 9001);
    EXPECT_EQ(c.host, "::1");
    EXPECT_DOUBLE_EQ(c.max_ram_gb, 0.5);
  }
}

TEST(ConfigTest, ValuesKeepTheirText) {
  // The text after the first '=' is the value, even when it holds '=' itself or is empty; a
  // negative number is a value, not an option.
  ServerConfig c =
      parse({"--login-password=a=b", "--reports-dir=", "--gone-min-sec", "-3", "--port", "-1"});
  // Splitting at the last '=' would leave b here, and the option name would no longer be
  // recognised.
  EXPECT_EQ(c.login_password, "a=b");
  EXPECT_EQ(c.reports_dir, "");
  // The floor of zero applies to the environment alone: QUELLOR_GONE_MIN_SEC set to -5 gives 0.0,
  // while the option keeps -3.0.
  EXPECT_DOUBLE_EQ(c.gone_min_sec, -3.0);
  // Parsing checks just that the port is an integer. Its range is left to check_startup_config,
  // which turns -1 down, so a parsed port must not be used before that check.
  EXPECT_EQ(c.port, -1);
}

struct UsageCase {
  const char* label;
  Args args;
  // A fragment of the message, enough to identify the fault and the offending argument.
  const char* message_part;
};

// Covers faults in the arguments themselves, with an empty environment so that an EnvironmentError
// cannot come first.
TEST(ConfigTest, CommandLineFaultsAreUsageErrors) {
  // An unknown option is reported with all of its text, and -p 80 reports both words. After an
  // option that needs a value, a following word that is itself an option does not count as the
  // value, so --host --quiet is a missing value. Integers must match in full: 80a, 3306.0 and the
  // empty text are all refused. A flag accepts no value, not even yes.
  const UsageCase cases[] = {
      {"unknown option", {"--bogus"}, "unrecognized arguments: --bogus"},
      {"unknown with value", {"--bogus=1"}, "unrecognized arguments: --bogus=1"},
      {"positional argument", {"extra"}, "unrecognized arguments: extra"},
      {"short option", {"-p", "80"}, "unrecognized arguments: -p 80"},
      {"missing value at end", {"--port"}, "--port: expected one argument"},
      {"option instead of value", {"--host", "--quiet"}, "--host: expected one argument"},
      {"bad int", {"--port", "80a"}, "--port: invalid int value: '80a'"},
      {"float for int", {"--mysql-port=3306.0"}, "--mysql-port: invalid int value: '3306.0'"},
      {"empty int", {"--http-ingest-port="}, "--http-ingest-port: invalid int value: ''"},
      {"bad float", {"--max-ram-gb", "five"}, "--max-ram-gb: invalid float value: 'five'"},
      {"bad float with unit", {"--session-ttl-sec=12h"}, "invalid float value: '12h'"},
      {"flag with value", {"--https=yes"}, "--https"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    try {
      parse(tc.args);
      ADD_FAILURE() << "no UsageError";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message_part), std::string::npos) << e.what();
      // Calling rfind with position 0 can match only at the start, so this is a prefix test: the
      // program name must open the message.
      EXPECT_EQ(std::string(e.what()).rfind("Quellor-Server: error: ", 0), 0u) << e.what();
      // The usage text travels separately from the message, which lets a caller print the two as
      // it likes.
      EXPECT_EQ(e.usage().rfind("usage: Quellor-Server [-h]", 0), 0u) << e.usage();
    }
  }
}

TEST(ConfigTest, HelpListsEveryOption) {
  // Both spellings must give the same answer, so the whole check runs once for each.
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // Help is answered even after a value fault would have been found later on.
    CommandLine cl = parse_command_line({"--port", "1", flag, "--port", "x"}, env_of({}));
    // Stops at once if help was not recognised, because the text checks below would then only add
    // noise.
    ASSERT_TRUE(cl.help);
    EXPECT_EQ(cl.help_text.rfind("usage: Quellor-Server [-h]", 0), 0u);
    EXPECT_NE(cl.help_text.find("\nQuellor-Server V2.8\n"), std::string::npos);
    // A sample rather than the full list: options with and without a value, defaults filled into
    // the description, and a few descriptions word for word.
    for (const char* text :
         {"--host HOST", "Bind host (default: 0.0.0.0)", "--mysql-ssl",
          "Listen port (default: 8080)", "--gone-min-sec", "--check-deps", "--seed",
          "Suppress normal HTTP access logs (errors still print)", "Password for DB clean"}) {
      EXPECT_NE(cl.help_text.find(text), std::string::npos) << text;
    }
  }
}

// The event retention: off by default, from the environment, the option winning, never below 0.
TEST(ConfigTest, RetainDaysFromEnvironmentAndOption) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    Args args;
    int expected;
  };
  // Both sources are held at 0 or above, so -3 gives 0 from the variable and from the option
  // alike. That differs from gone_min_sec, where the option may go negative.
  const Case cases[] = {
      {"default", {}, {}, 0},
      {"environment", {{"QUELLOR_RETAIN_DAYS", "30"}}, {}, 30},
      {"option wins", {{"QUELLOR_RETAIN_DAYS", "30"}}, {"--retain-days", "7"}, 7},
      {"negative environment", {{"QUELLOR_RETAIN_DAYS", "-3"}}, {}, 0},
      {"negative option", {}, {"--retain-days=-3"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(parse(tc.args, tc.env).retain_days, tc.expected);
  }
  // The floor does not hide bad text: a value that is no number still stops start-up instead of
  // turning into 0.
  EXPECT_THROW(parse({}, {{"QUELLOR_RETAIN_DAYS", "a week"}}), EnvironmentError);
  const CommandLine help = parse_command_line({"--help"}, env_of({}));
  EXPECT_NE(help.help_text.find("--retain-days RETAIN_DAYS"), std::string::npos);
}

// The name appears in three places, the error message, the usage line and the help text, and all
// three must follow QUELLOR_PROG.
TEST(ConfigTest, ProgramNameFromEnvironment) {
  struct Case {
    Env env;
    std::string expected;
  };
  // An empty variable counts as unset, so the built-in name is used for it as well.
  const Case cases[] = {
      {{}, "Quellor-Server"},
      {{{"QUELLOR_PROG", ""}}, "Quellor-Server"},
      {{{"QUELLOR_PROG", "qsrv"}}, "qsrv"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    EXPECT_EQ(program_name(env_of(tc.env)), tc.expected);
    try {
      // An unknown option is the quickest way to get an error that carries both the message and
      // the usage line.
      parse({"--nope"}, tc.env);
      ADD_FAILURE() << "no UsageError";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(tc.expected + ": error: ", 0), 0u) << e.what();
      // The space after the name makes the match exact, so a longer name that merely begins with
      // qsrv would fail.
      EXPECT_EQ(e.usage().rfind("usage: " + tc.expected + " ", 0), 0u) << e.usage();
    }
    CommandLine help = parse_command_line({"--help"}, env_of(tc.env));
    EXPECT_EQ(help.help_text.rfind("usage: " + tc.expected + " ", 0), 0u);
  }
}

struct HttpsCase {
  const char* label;
  Args args;
  bool expected;
};

// HTTPS is worked out from several options: either flag turns it on, and so does a certificate
// together with a key.
TEST(ConfigTest, HttpsEnabledRule) {
  // Half a pair is not enough, and an empty key counts as no key, so --ssl-cert a.pem with
  // --ssl-key= stays off. The CA file and the regenerate flag only accompany HTTPS and do not
  // switch it on.
  const HttpsCase cases[] = {
      {"nothing", {}, false},
      {"https flag", {"--https"}, true},
      {"self-signed flag", {"--ssl-self-signed"}, true},
      {"certificate alone", {"--ssl-cert", "a.pem"}, false},
      {"key alone", {"--ssl-key", "k.pem"}, false},
      {"certificate and key", {"--ssl-cert", "a.pem", "--ssl-key", "k.pem"}, true},
      {"empty key", {"--ssl-cert", "a.pem", "--ssl-key="}, false},
      {"ca only", {"--ssl-ca", "ca.pem"}, false},
      {"regen only", {"--ssl-regen-cert"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(parse(tc.args).https_enabled(), tc.expected);
  }
}

struct LoginCase {
  const char* label;
  Args args;
  Env env;
  bool expected;
};

// Whether a login is asked for depends on the password alone, and a user name without one leaves
// it off.
TEST(ConfigTest, LoginEnabledRule) {
  // A password made up of white space, tabs and line ends included, counts as none. In the last
  // row the empty option replaces the p from the environment, which gives the command line a way
  // to switch off a login that the environment turned on.
  const LoginCase cases[] = {
      {"none", {}, {}, false},
      {"blank password", {"--login-password", "   "}, {}, false},
      {"tabs and newlines", {"--login-password", "\t\r\n "}, {}, false},
      {"password", {"--login-password", "pass"}, {}, true},
      {"padded password", {"--login-password", "  pass  "}, {}, true},
      {"user without password", {"--login-user", "ops"}, {}, false},
      {"from environment", {}, {{"QUELLOR_LOGIN_PASSWORD", "pass"}}, true},
      {"blank from environment", {}, {{"PELLMAR_LOGIN_PASSWORD", "  "}}, false},
      {"option overrides environment",
       {"--login-password="},
       {{"QUELLOR_LOGIN_PASSWORD", "p"}},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(parse(tc.args, tc.env).login_enabled(), tc.expected);
  }
}

// What stops start-up in a configuration that parses: the guards' password lengths and ports
// outside 0-65535. An empty message means start-up goes on.
struct StartupCase {
  const char* label;
  Args args;
  Env env;
  std::string message;
};

TEST(ConfigTest, StartupChecks) {
  // Lengths are taken after trimming and in characters: "  wipe  " passes with 4, " ab  " fails
  // with 2, and the three accented letters fail although they fill 6 bytes. A blank password is
  // treated differently by the two guards: for the login it means off, for the clean it is too
  // short, and just a truly empty one disables the clean. Ports are tried on both sides of the
  // edge, 65535 and 65536.
  const StartupCase cases[] = {
      {"defaults", {}, {}, ""},
      {"clean password of 4", {"--clean-password", "wipe"}, {}, ""},
      {"clean password trimmed to 4", {"--clean-password", "  wipe  "}, {}, ""},
      {"empty clean password disables the clean", {"--clean-password="}, {}, ""},
      {"short clean password",
       {"--clean-password", "abc"},
       {},
       "DB clean password must be at least 4 characters long."},
      {"blank clean password",
       {"--clean-password", "      "},
       {},
       "DB clean password must be at least 4 characters long."},
      {"short after trimming",
       {"--clean-password", " ab  "},
       {},
       "DB clean password must be at least 4 characters long."},
      {"characters, not bytes",
       {"--clean-password", "\xC3\xA9\xC3\xA9\xC3\xA9"},
       {},
       "DB clean password must be at least 4 characters long."},
      {"short clean password from the environment",
       {},
       {{"PELLMAR_CLEAN_PASSWORD", "xy"}},
       "DB clean password must be at least 4 characters long."},
      {"blank login password leaves the login off", {"--login-password", "   "}, {}, ""},
      {"short login password",
       {"--login-password", "  ab  "},
       {},
       "Website login password must be at least 4 characters long."},
      {"short login password from the environment",
       {},
       {{"QUELLOR_LOGIN_PASSWORD", "abc"}},
       "Website login password must be at least 4 characters long."},
      {"any free port", {"--port", "0"}, {}, ""},
      {"highest port", {"--port", "65535"}, {}, ""},
      {"port above 16 bits",
       {"--port", "65536"},
       {},
       "Listen port out of range: --port 65536 (must be 0-65535)."},
      {"port far above",
       {"--port", "70000"},
       {},
       "Listen port out of range: --port 70000 (must be 0-65535)."},
      {"negative port",
       {"--port", "-1"},
       {},
       "Listen port out of range: --port -1 (must be 0-65535)."},
      {"no ingest listener", {"--http-ingest-port", "0"}, {}, ""},
      {"highest ingest port", {"--http-ingest-port", "65535"}, {}, ""},
      {"ingest port above 16 bits",
       {"--http-ingest-port", "70000"},
       {},
       "HTTP ingest port out of range: --http-ingest-port 70000 (must be 0-65535; 0 means no "
       "ingest listener)."},
      {"webhooks",
       {"--alert-webhook", "https://hooks.example/a", "--alert-webhook", "HTTP://10.0.0.5:9000/"},
       {},
       ""},
      {"webhook of another scheme",
       {"--alert-webhook", "ftp://x/y"},
       {},
       "Alert webhook is not an http:// or https:// URL: (not an http URL)"},
      {"webhook without a host, its token not shown",
       {"--alert-webhook", "https://:tok3n@/x"},
       {},
       "Alert webhook is not an http:// or https:// URL: https://"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Parsing stays outside the try block, so each row must first get through the parser and fail,
    // if at all, in the start-up check.
    ServerConfig c = parse(tc.args, tc.env);
    // Rows with no message must pass the check, and continue skips the part that demands an
    // exception.
    if (tc.message.empty()) {
      EXPECT_NO_THROW(check_startup_config(c));
      continue;
    }
    try {
      check_startup_config(c);
      ADD_FAILURE() << "no StartupError";
    } catch (const StartupError& e) {
      // Compares the full text, unlike the fragment tests above, so a webhook message that showed
      // more of the URL, such as its token, would fail.
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
  }
}

// Alert webhooks: repeatable, from a space-separated environment list that the command line
// replaces; the secret and queue size from either; the queue never below 1.
TEST(ConfigTest, AlertWebhookSettings) {
  struct Case {
    const char* label;
    Env env;
    Args args;
    std::vector<std::string> urls;
    std::string secret;
    int queue;
  };
  // The list is split on runs of spaces, so the doubled and outer spaces yield two URLs and no
  // empty entry. One --alert-webhook is enough to drop the whole environment list, after which
  // further ones add to it: the last row ends with c/3 and d/4, without a/1. Its queue size of 0
  // is raised to 1.
  const Case cases[] = {
      {"default", {}, {}, {}, "", 1000},
      {"environment",
       {{"QUELLOR_ALERT_WEBHOOK", " http://a/1  https://b/2 "},
        {"QUELLOR_ALERT_SECRET", "s3"},
        {"QUELLOR_ALERT_QUEUE_SIZE", "50"}},
       {},
       {"http://a/1", "https://b/2"},
       "s3",
       50},
      {"options replace the environment list",
       {{"QUELLOR_ALERT_WEBHOOK", "http://a/1"}, {"QUELLOR_ALERT_SECRET", "s3"}},
       {"--alert-webhook", "http://c/3", "--alert-webhook=http://d/4", "--alert-secret", "k",
        "--alert-queue-size", "0"},
       {"http://c/3", "http://d/4"},
       "k",
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const ServerConfig c = parse(tc.args, tc.env);
    // Vectors compare element by element, so the order in which the URLs were given matters too.
    EXPECT_EQ(c.alert_webhooks, tc.urls);
    EXPECT_EQ(c.alert_secret, tc.secret);
    EXPECT_EQ(c.alert_queue_size, tc.queue);
  }
  // A queue size that is not a number is an error, in contrast to one that is too small, which is
  // raised.
  EXPECT_THROW(parse({}, {{"QUELLOR_ALERT_QUEUE_SIZE", "lots"}}), EnvironmentError);
  const CommandLine help = parse_command_line({"--help"}, env_of({}));
  // The retry limits are part of the promised help text, so a change to them in the description
  // has to be repeated here.
  for (const char* text : {"--alert-webhook URL", "--alert-secret SECRET", "--alert-queue-size N",
                           "up to 8 attempts within 60 s"}) {
    EXPECT_NE(help.help_text.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quellor::server
