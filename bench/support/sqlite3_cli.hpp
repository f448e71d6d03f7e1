// The `sqlite3` command-line shell as the baseline of the read benchmarks.
#pragma once

#include <string>
#include <vector>

namespace quellor::bench {

// Runs `sqlite3 <args...>` with its standard output sent to `out_path` (created or truncated)
// and returns the wall time in seconds. Throws std::runtime_error when the shell cannot be
// started (scripts/install-deps.sh bench installs it) or exits with an error.
double time_sqlite3(const std::vector<std::string>& args,
                    const std::string& out_path = "/dev/null");

}  // namespace quellor::bench
