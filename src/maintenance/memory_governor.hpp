// MemoryGovernor: keeps the process under its RAM ceiling. Measures RSS, classifies pressure,
// relieves memory and refuses heavy work near the ceiling.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "maintenance/memory_sizing.hpp"

namespace quellor::maintenance {

// What relief asks of the storage object: empty the analytics caches, then either close the
// idle pooled connections (`drain_pool`) or ask them to release cached pages.
class ReliefTarget {
 public:
  virtual ~ReliefTarget() = default;
  virtual void clear_caches_and_shrink(bool drain_pool) = 0;
};

// RSS of this process in MiB, 2 decimals: VmRSS of `status_path`, else the peak resident size
// from getrusage, else 0.0.
double read_process_rss_mb(const std::string& status_path = "/proc/self/status");

// How the C library's allocator is set up so that freed heap can go back to the system.
//
// By default glibc's malloc gives each of up to 8 x cores threads an arena of its own and
// raises its thresholds as large blocks are freed: after a 16 MB request body, blocks up to
// 16 MB come from the arenas and each arena keeps up to 32 MB of free memory at its top, which
// no later call returns (malloc_trim releases free blocks inside every arena, but the top of
// the main arena only). After a burst of large ingests on many threads that is a few hundred MB
// held by an idle process, over a small RAM ceiling for good. Fixed thresholds send large
// blocks to their own mappings (unmapped when freed) and let every arena shrink its top as
// blocks are freed, and the arenas are bounded by the hardware threads.
struct AllocatorSettings {
  int arena_max = 0;              // arenas at most (0: the library's default)
  long mmap_threshold_bytes = 0;  // blocks of this size or more get their own mapping
  long trim_threshold_bytes = 0;  // free memory an arena keeps at its top
  bool applied = false;           // the library took them (glibc, no sanitizer allocator)
};
// Applies the settings once per process, before main (the arena bound only counts before
// threads start). Returns what is in force. Thread-safe.
const AllocatorSettings& configure_allocator();

struct Pressure {
  double rss_mb = 0;
  double usage_pct = 0;
  std::string state;  // "NORMAL", "ELEVATED" (>= 70 %), "HIGH" (>= 85 %)
};

class MemoryGovernor {
 public:
  using RssSource = std::function<double()>;
  using HeapTrimmer = std::function<void()>;

  // `max_ram_gb` is raised to at least 0.25 and `pool_size` to at least 2. The RSS source and
  // heap trimmer default to the process's own; tests inject theirs.
  MemoryGovernor(double max_ram_gb, int pool_size, RssSource rss = {}, HeapTrimmer trim = {});

  double max_ram_gb() const { return max_ram_gb_; }
  double max_ram_mb() const { return max_ram_mb_; }
  const SqliteSizing& sqlite_sizing() const { return sizing_; }

  // Current RSS, usage and state; raises the peak. Thread-safe.
  Pressure get_pressure();
  // One relief run (see the class comment). `db` may be null. Returns the relief result object.
  Json relieve_memory(ReliefTarget* db, bool force);
  // The `ram` object of the health, tasks and statistics answers.
  Json get_stats();
  // (true, {}) when heavy work may proceed; else (false, refusal body) for a 503 answer.
  std::pair<bool, Json> enforce_budget(ReliefTarget* db);

 private:
  double max_ram_gb_;
  double max_ram_mb_;
  SqliteSizing sizing_;
  RssSource rss_;
  HeapTrimmer trim_;
  std::mutex mutex_;
  long long relief_runs_ = 0;
  std::string last_relief_at_;
  double last_relief_freed_mb_ = 0.0;
  double peak_rss_mb_ = 0.0;
};

}  // namespace quellor::maintenance
