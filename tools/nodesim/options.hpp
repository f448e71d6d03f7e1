// Command line of quellor-nodesim: the simulated receiver nodes, their signal populations,
// pacing, limits and what they put on the wire.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quellor::nodesim {

// How a node tells the server which sweep a flush belongs to.
enum class SweepMode {
  kPass,     // every record carries last_pass; the last flush of a sweep sets sweep_complete
  kSweepId,  // the payload carries sweep_id; the last flush of a sweep sets sweep_complete
  kWrap,     // nothing: the server recognises a new sweep when the frequencies wrap around
};

struct SimOptions {
  std::string url = "http://127.0.0.1:8080";
  int nodes = 3;
  int signals = 400;          // signals per node
  int flushes = 4;            // partial batches per sweep
  int records_per_flush = 0;  // > 0: signals per node = records_per_flush x flushes
  double sweep_period_sec = 5.0;
  double duration_sec = 60.0;  // hard limit of the run, also in fast mode
  std::int64_t sweeps = 0;     // > 0: each node stops after this many sweeps
  bool fast = false;           // no pacing: each node posts its next flush at once
  std::uint64_t seed = 1;
  double freq_start_mhz = 400.0;
  double freq_stop_mhz = 500.0;
  double fading_share = 0.2;  // signals that vanish for some sweeps and come back
  double drift_share = 0.3;   // signals whose power wanders from sweep to sweep
  SweepMode sweep_mode = SweepMode::kPass;
  std::int64_t first_pass = 0;  // 0 = from the clock (see clock_first_pass)
  bool gzip = false;
  std::string api_key;         // sent as X-API-Key when not empty
  std::string login_password;  // sent as X-Login-Password when not empty
  std::string node_prefix = "sim-node";
  double lat = 52.1;
  double lon = 5.2;
  double max_clock_offset_sec = 3.0;
  double progress_sec = 5.0;  // 0 = no progress lines
  double timeout_sec = 30.0;  // per request

  // Signals per node after the records-per-flush override.
  int signals_per_node() const {
    return records_per_flush > 0 ? records_per_flush * flushes : signals;
  }
};

// A bad command line; what() is the message for the user.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedCommandLine {
  SimOptions options;
  bool help = false;
};

// Parses the arguments (without the program name). Credentials not given on the command line
// are taken from `env`: QUELLOR_NODESIM_API_KEY and QUELLOR_NODESIM_LOGIN_PASSWORD. Accepts
// "--name value" and "--name=value". Throws UsageError for an unknown option, a missing or
// unreadable value, or a combination that cannot run (see validate()).
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env);

// Checks ranges and that the frequency range has room for every signal of a node. Throws
// UsageError.
void validate(const SimOptions& options);

// The --help text.
std::string usage_text();

// The process environment as a map (for parse_command_line).
std::map<std::string, std::string> process_environment();

}  // namespace quellor::nodesim
