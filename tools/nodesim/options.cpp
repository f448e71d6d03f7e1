/*
 * Turns the command line and two environment variables into checked SimOptions, and prints the
 * help. One table, kOptions, drives both: parse_command_line() looks each name up there to learn
 * whether it takes a value, and usage_text() lists the same entries. apply() then converts the
 * text and stores it, and validate() runs once at the end because some limits depend on several
 * options. Bad input of any kind leaves as a UsageError whose text is meant for the user.
 */
#include "nodesim/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "nodesim/sweep_model.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quellor::nodesim {

namespace {

// Decides whether an option takes a value and which placeholder the help shows. The conversion
// itself is chosen by name in apply(), so the two must agree.
enum class Kind { kFlag, kInt, kNumber, kText };

struct OptionInfo {
  const char* name;
  Kind kind;
  const char* help;
};

// The order here is the order of the help. A new entry also needs a branch in apply(), or the
// option would be accepted and have no effect. The defaults in the texts are written by hand and
// must follow the initialisers in SimOptions.
constexpr OptionInfo kOptions[] = {
    {"--url", Kind::kText, "Server base URL (default http://127.0.0.1:8080)"},
    {"--nodes", Kind::kInt, "Number of simulated receiver nodes (default 3)"},
    {"--signals", Kind::kInt, "Signals per node (default 400)"},
    {"--flushes", Kind::kInt, "Partial batches per sweep (default 4)"},
    {"--records-per-flush", Kind::kInt,
     "Size the population for about this many records per flush (signals = N x flushes)"},
    {"--sweep-period", Kind::kNumber, "Seconds per sweep when not --fast (default 5)"},
    {"--duration", Kind::kNumber, "Run time limit in seconds (default 60)"},
    {"--sweeps", Kind::kInt, "Stop each node after this many sweeps (default: no limit)"},
    {"--fast", Kind::kFlag, "Post as fast as the server answers (no pacing)"},
    {"--seed", Kind::kInt, "Seed of the signal populations and node positions (default 1)"},
    {"--freq-start", Kind::kNumber, "Lowest frequency in MHz (default 400)"},
    {"--freq-stop", Kind::kNumber, "Highest frequency in MHz (default 500)"},
    {"--fading-share", Kind::kNumber,
     "Share of signals that vanish for some sweeps and return (default 0.2)"},
    {"--drift-share", Kind::kNumber, "Share of signals whose power drifts (default 0.3)"},
    {"--sweep-mode", Kind::kText,
     "How sweeps are numbered: pass (last_pass on records), sweep-id (sweep_id on the "
     "payload) or wrap (nothing; the server detects the frequency wrap) (default pass)"},
    {"--first-pass", Kind::kInt,
     "First pass number (default: from the clock, so later runs continue above earlier ones)"},
    {"--gzip", Kind::kFlag, "Send gzip-compressed bodies"},
    {"--api-key", Kind::kText, "Send this X-API-Key header (env QUELLOR_NODESIM_API_KEY)"},
    {"--login-password", Kind::kText,
     "Send this X-Login-Password header (env QUELLOR_NODESIM_LOGIN_PASSWORD)"},
    {"--node-prefix", Kind::kText, "Node ids are PREFIX-1, PREFIX-2, ... (default sim-node)"},
    {"--lat", Kind::kNumber, "Latitude around which the nodes are placed (default 52.1)"},
    {"--lon", Kind::kNumber, "Longitude around which the nodes are placed (default 5.2)"},
    {"--max-clock-offset", Kind::kNumber,
     "Node clocks are off by up to this many seconds (default 3)"},
    {"--progress", Kind::kNumber, "Seconds between progress lines, 0 for none (default 5)"},
    {"--timeout", Kind::kNumber, "Request time-out in seconds (default 30)"},
};

// Matches whole names only, with no abbreviations. The result points into the static table, or is
// null for an unknown name.
const OptionInfo* find_option(std::string_view name) {
  for (const OptionInfo& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

std::int64_t read_int(std::string_view name, const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The second test rejects trailing characters: "12x" parses as 12 but stops before the end.
  // Empty text and values beyond 64 bits fail through `ec`. from_chars also takes no leading blank
  // or plus sign.
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(fmt::format("{}: not a whole number: '{}'", name, text));
  }
  return v;
}

double read_number(std::string_view name, const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, since strtod then stops at the start, which is also the end,
  // and would pass as 0. "1e3" is accepted; "inf", "nan" and an overflowing "1e999" are not finite
  // and are refused.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) {
    throw UsageError(fmt::format("{}: not a number: '{}'", name, text));
  }
  return v;
}

// Narrows only after the range check, so 3000000000 is reported instead of turning into some other
// int.
int to_int(std::string_view name, std::int64_t v) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw UsageError(fmt::format("{}: out of range", name));
  }
  return static_cast<int>(v);
}

SweepMode read_sweep_mode(const std::string& text) {
  if (text == "pass") return SweepMode::kPass;
  if (text == "sweep-id") return SweepMode::kSweepId;
  if (text == "wrap") return SweepMode::kWrap;
  throw UsageError(fmt::format("--sweep-mode: expected pass, sweep-id or wrap, not '{}'", text));
}

// Stores the value of option `n` (one line per option).
// clang-format off
void apply(SimOptions& o, std::string_view n, const std::string& v) {
  // Expects a name already found in kOptions; any other falls through without effect. Flags ignore
  // `v`. A repeated option overwrites the earlier value, so the last one wins. A negative seed
  // wraps to a large unsigned value, -1 becoming 2^64 - 1, which is still a usable seed.
  if (n == "--url") o.url = v;
  else if (n == "--nodes") o.nodes = to_int(n, read_int(n, v));
  else if (n == "--signals") o.signals = to_int(n, read_int(n, v));
  else if (n == "--flushes") o.flushes = to_int(n, read_int(n, v));
  else if (n == "--records-per-flush") o.records_per_flush = to_int(n, read_int(n, v));
  else if (n == "--sweep-period") o.sweep_period_sec = read_number(n, v);
  else if (n == "--duration") o.duration_sec = read_number(n, v);
  else if (n == "--sweeps") o.sweeps = read_int(n, v);
  else if (n == "--fast") o.fast = true;
  else if (n == "--seed") o.seed = static_cast<std::uint64_t>(read_int(n, v));
  else if (n == "--freq-start") o.freq_start_mhz = read_number(n, v);
  else if (n == "--freq-stop") o.freq_stop_mhz = read_number(n, v);
  else if (n == "--fading-share") o.fading_share = read_number(n, v);
  else if (n == "--drift-share") o.drift_share = read_number(n, v);
  else if (n == "--sweep-mode") o.sweep_mode = read_sweep_mode(v);
  else if (n == "--first-pass") o.first_pass = read_int(n, v);
  else if (n == "--gzip") o.gzip = true;
  else if (n == "--api-key") o.api_key = v;
  else if (n == "--login-password") o.login_password = v;
  else if (n == "--node-prefix") o.node_prefix = v;
  else if (n == "--lat") o.lat = read_number(n, v);
  else if (n == "--lon") o.lon = read_number(n, v);
  else if (n == "--max-clock-offset") o.max_clock_offset_sec = read_number(n, v);
  else if (n == "--progress") o.progress_sec = read_number(n, v);
  else if (n == "--timeout") o.timeout_sec = read_number(n, v);
}
// clang-format on

bool valid_node_prefix(const std::string& p) {
  // The prefix ends up in node ids, which PayloadWriter puts into JSON unescaped, so quotes and
  // backslashes must not get through. The explicit ranges keep the test independent of the locale.
  if (p.empty() || p.size() > 64) return false;
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Credentials are sent as header lines, where a line break would end the header early and start
// another.
bool has_header_breaks(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

// "  NAME  help" with the help wrapped at 100 columns under its first line.
void append_wrapped(std::string& out, const std::string& name, std::string_view help) {
  // Width of the name column: 2 blanks, 26 for the name and 1 blank. Changing the format below
  // means changing this too.
  constexpr std::size_t kIndent = 29;
  constexpr std::size_t kWidth = 100;
  std::string line = fmt::format("  {:<26} ", name);
  std::size_t pos = 0;
  while (pos < help.size()) {
    std::size_t end = help.find(' ', pos);
    if (end == std::string_view::npos) end = help.size();
    const std::string_view word = help.substr(pos, end - pos);
    // The trailing blank is not counted, as it never gets printed: 95 columns plus a 5-letter word
    // still fit. The second condition keeps a word too long for any line from leaving a line of
    // bare indentation before it.
    if (line.size() + word.size() > kWidth && line.size() > kIndent) {
      // Every line being built ends in a blank, which becomes the line break here.
      line.back() = '\n';
      out += line;
      line = std::string(kIndent, ' ');
    }
    line += word;
    line += ' ';
    pos = end + 1;
  }
  // Drops the blank after the last word.
  line.pop_back();
  out += line + "\n";
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
  ParsedCommandLine cl;
  SimOptions& o = cl.options;
  // The environment is read first so that the command line can override it. An explicit
  // "--api-key=" stores an empty key, and the header is then left out.
  if (auto it = env.find("QUELLOR_NODESIM_API_KEY"); it != env.end()) o.api_key = it->second;
  if (auto it = env.find("QUELLOR_NODESIM_LOGIN_PASSWORD"); it != env.end()) {
    o.login_password = it->second;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends the parsing at once: later arguments are not looked at and validate() is skipped.
    // A bad argument before it still throws.
    if (arg == "-h" || arg == "--help") {
      cl.help = true;
      return cl;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const OptionInfo* option = find_option(name);
    if (!option) throw UsageError(fmt::format("unknown option '{}'", arg));
    // A flag never consumes the next argument, and "--fast=1" is an error.
    if (option->kind == Kind::kFlag) {
      if (value) throw UsageError(fmt::format("{} takes no value", name));
      apply(o, name, "");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError(fmt::format("{} needs a value", name));
      // The next argument is taken whatever it starts with, which lets "--lat -33.9" work.
      value = args[++i];
    }
    apply(o, name, *value);
  }
  // Checked after the loop, so the order of the arguments does not matter, for example --freq-stop
  // before --freq-start.
  validate(o);
  return cl;
}

void validate(const SimOptions& o) {
  // Throws, so the first failed check ends validate() and later checks can rely on earlier ones.
  auto fail = [](std::string msg) { throw UsageError(std::move(msg)); };
  if (o.url.rfind("http://", 0) != 0 && o.url.rfind("https://", 0) != 0) {
    fail("--url must start with http:// or https://");
  }
  if (o.nodes < 1 || o.nodes > 1000) fail("--nodes must be 1 to 1000");
  if (o.flushes < 1 || o.flushes > 1000) fail("--flushes must be 1 to 1000");
  if (o.signals < 0) fail("--signals must not be negative");
  // The product is formed in 64 bits because signals_per_node() multiplies in int. The cap of
  // 10,000,000 keeps that later product in range.
  if (o.records_per_flush < 0 ||
      static_cast<std::int64_t>(o.records_per_flush) * o.flushes > 10'000'000) {
    fail("--records-per-flush must be 0 to 10,000,000 / flushes");
  }
  // Written as a negated comparison so that NaN fails too, should a caller fill SimOptions without
  // read_number().
  if (!(o.sweep_period_sec > 0.0)) fail("--sweep-period must be above 0");
  if (!(o.duration_sec > 0.0) || o.duration_sec > 7 * 86400.0) {
    fail("--duration must be above 0 and at most 7 days");
  }
  if (o.sweeps < 0) fail("--sweeps must not be negative");
  if (o.first_pass < 0 || o.first_pass > 1'000'000'000'000) fail("--first-pass is out of range");
  if (!(o.freq_start_mhz > 0.0) || !(o.freq_stop_mhz > o.freq_start_mhz)) {
    fail("the frequency range must satisfy 0 < --freq-start < --freq-stop");
  }
  if (o.fading_share < 0.0 || o.fading_share > 1.0) fail("--fading-share must be 0 to 1");
  if (o.drift_share < 0.0 || o.drift_share > 1.0) fail("--drift-share must be 0 to 1");
  if (!valid_node_prefix(o.node_prefix)) {
    fail("--node-prefix must be 1 to 64 letters, digits, '-', '_' or '.'");
  }
  // Tested here and not while parsing, because the values may have come from the environment.
  if (has_header_breaks(o.api_key) || has_header_breaks(o.login_password)) {
    fail("credentials must not contain line breaks");
  }
  if (o.lat < -90.0 || o.lat > 90.0 || o.lon < -180.0 || o.lon > 180.0) {
    fail("--lat must be -90 to 90 and --lon -180 to 180");
  }
  if (o.max_clock_offset_sec < 0.0 || o.max_clock_offset_sec > 3600.0) {
    fail("--max-clock-offset must be 0 to 3600");
  }
  if (o.progress_sec < 0.0) fail("--progress must not be negative");
  if (!(o.timeout_sec > 0.0) || o.timeout_sec > 3600.0)
    fail("--timeout must be above 0 and at most 3600");
  // Comes last, as it needs a valid frequency range and flush count. It compares the population
  // after the records-per-flush override: 5000 records in 4 flushes must find room for 20,000
  // signals.
  const std::int64_t room = signal_capacity(o.freq_start_mhz, o.freq_stop_mhz, o.flushes);
  if (o.signals_per_node() > room) {
    fail(
        fmt::format("{} signals per node do not fit into {}-{} MHz with {} flushes (room for "
                    "{}); widen the range or use fewer signals",
                    o.signals_per_node(), o.freq_start_mhz, o.freq_stop_mhz, o.flushes, room));
  }
}

std::string usage_text() {
  std::string out =
      "Usage: quellor-nodesim [options]\n"
      "Simulates receiver nodes that sweep a frequency range and push their detections to\n"
      "POST /api/ingest, then prints batches, records, records/s, HTTP errors and latency.\n\n";
  for (const OptionInfo& option : kOptions) {
    // The placeholder follows the kind, so "--nodes" is listed as "--nodes N" and a flag stands
    // alone.
    const char* arg = option.kind == Kind::kFlag   ? ""
                      : option.kind == Kind::kText ? " TEXT"
                      : option.kind == Kind::kInt  ? " N"
                                                   : " X";
    append_wrapped(out, std::string(option.name) + arg, option.help);
  }
  append_wrapped(out, "-h, --help", "Show this help");
  out +=
      "\nExit status: 0 when the server accepted every batch, 1 otherwise, 2 for a bad command "
      "line.\n";
  return out;
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  // `environ` itself can be null, for example after clearenv().
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    // Splits at the first '=', since values may contain more. Entries without one are skipped, and
    // emplace keeps the first of two equal names. The map owns copies of the text.
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

}  // namespace quellor::nodesim
