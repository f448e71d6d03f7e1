// A streaming GET for the benchmarks: counts the bytes of the answer without keeping them.
#pragma once

#include <cstdint>
#include <string>

namespace quellor::bench {

struct GetResult {
  long status = 0;
  std::int64_t bytes = 0;
  double seconds = 0.0;
  std::string head;  // the first bytes of the body (for error messages and counts)
};

// GET `url`; the body is counted and its first 4 KiB kept. Time-out `timeout_sec`.
GetResult http_get_count(const std::string& url, double timeout_sec = 300.0);

// Peak of a /proc/<pid>/status field (kB) sampled every 10 ms while `running` is true.
class StatusSampler {
 public:
  StatusSampler(int pid, std::string field);
  ~StatusSampler();
  std::int64_t stop_and_peak_kb();

 private:
  struct Impl;
  Impl* impl_;
};

std::int64_t read_status_kb(int pid, const std::string& field);

}  // namespace quellor::bench
