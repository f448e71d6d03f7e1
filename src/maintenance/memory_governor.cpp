/*
 * Turns a reading of the process's resident memory into a share of the RAM ceiling and acts on it.
 * Relief, the statistics and the budget check all start from the same pressure reading, which also
 * keeps the peak. Relief measures, shrinks the storage caches, may trim the heap and measures
 * again; the budget check tries relief before it refuses work. One non-recursive mutex guards the
 * peak and the relief figures, so a reading must be finished before the lock is taken.
 */
#include "maintenance/memory_governor.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
#include "common/rounding.hpp"

namespace quellor::maintenance {

double read_process_rss_mb(const std::string& status_path) {
  std::ifstream in(status_path);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line);
      std::string label;
      double kb = 0;
      // The kernel gives this value in kB: 204800 becomes 200.0. A line without a readable number
      // ends the search and falls through to getrusage.
      if (fields >> label >> kb) return round_to(kb / 1024.0, 2);
      break;
    }
  }
  rusage ru{};
  // On Linux ru_maxrss is the highest size so far, in kB, so a figure from this branch does not
  // fall after memory is released.
  if (::getrusage(RUSAGE_SELF, &ru) == 0)
    return round_to(static_cast<double>(ru.ru_maxrss) / 1024.0, 2);
  return 0.0;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

constexpr long kMmapThresholdBytes = 256 * 1024;
constexpr long kTrimThresholdBytes = 1024 * 1024;

AllocatorSettings apply_allocator_settings() {
  AllocatorSettings s;
#if defined(__GLIBC__)
  if (kSanitizerAllocator) return s;
  // hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that too.
  s.arena_max = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  s.mmap_threshold_bytes = kMmapThresholdBytes;
  s.trim_threshold_bytes = kTrimThresholdBytes;
  // Setting either threshold also stops the library from raising both on its own.
  s.applied = ::mallopt(M_ARENA_MAX, s.arena_max) == 1 &&
              ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(s.mmap_threshold_bytes)) == 1 &&
              ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(s.trim_threshold_bytes)) == 1;
#endif
  return s;
}

}  // namespace

const AllocatorSettings& configure_allocator() {
  static const AllocatorSettings settings = apply_allocator_settings();
  return settings;
}

// Before main: no thread of the program has taken an arena yet.
[[maybe_unused]] const bool kAllocatorConfiguredAtStart = configure_allocator().applied;

// For 1.0 GB and a pool of 4 the ceiling is 1024 MB, the cache int(20.48) = 20, the map int(51.2)
// = 51, the soft heap 184 and the hard heap 256. An empty function selects the process's own
// source or trimmer.
MemoryGovernor::MemoryGovernor(double max_ram_gb, int pool_size, RssSource rss, HeapTrimmer trim)
    : max_ram_gb_(effective_max_ram_gb(max_ram_gb)),
      max_ram_mb_(max_ram_mb_for(max_ram_gb)),
      sizing_(sqlite_sizing_for(max_ram_gb, pool_size)),
      rss_(rss ? std::move(rss) : RssSource([] { return read_process_rss_mb(); })),
      trim_(trim ? std::move(trim) : HeapTrimmer([] { ::malloc_trim(0); })) {
  configure_allocator();
}

Pressure MemoryGovernor::get_pressure() {
  Pressure p;
  p.rss_mb = rss_();
  // The state is chosen from the rounded figure: 800 MB of 1024 is 78.1 and ELEVATED, while 84.96
  // becomes 85.0 and counts as HIGH.
  p.usage_pct = max_ram_mb_ > 0 ? round_to(p.rss_mb / max_ram_mb_ * 100.0, 1) : 0.0;
  p.state = p.usage_pct >= 85.0 ? "HIGH" : p.usage_pct >= 70.0 ? "ELEVATED" : "NORMAL";
  std::lock_guard lock(mutex_);
  peak_rss_mb_ = std::max(peak_rss_mb_, p.rss_mb);
  return p;
}

Json MemoryGovernor::relieve_memory(ReliefTarget* db, bool force) {
  Pressure before = get_pressure();
  if (!force && before.state == "NORMAL") {
    return Json{{"ok", true},
                {"triggered", false},
                {"rss_before_mb", before.rss_mb},
                {"rss_after_mb", before.rss_mb},
                {"freed_mb", 0.0},
                {"pressure_state", before.state}};
  }
  const bool deep = force || before.state == "HIGH";
  if (db != nullptr) db->clear_caches_and_shrink(deep);
  // Trimming comes after the caches are emptied, so that it can hand back what they just freed.
  if (deep) trim_();
  Pressure after = get_pressure();
  // Other threads may allocate meanwhile, so growth between the two readings is reported as 0
  // freed.
  double freed = round_to(std::max(0.0, before.rss_mb - after.rss_mb), 2);
  {
    std::lock_guard lock(mutex_);
    ++relief_runs_;
    last_relief_at_ = utc_now_iso();
    last_relief_freed_mb_ = freed;
  }
  return Json{{"ok", true},
              {"triggered", true},
              {"rss_before_mb", before.rss_mb},
              {"rss_after_mb", after.rss_mb},
              {"freed_mb", freed},
              {"usage_pct", after.usage_pct},
              {"pressure_state", after.state},
              {"max_ram_mb", max_ram_mb_}};
}

Json MemoryGovernor::get_stats() {
  Pressure p = get_pressure();
  std::lock_guard lock(mutex_);
  return Json{{"max_ram_gb", max_ram_gb_},
              {"max_ram_mb", max_ram_mb_},
              {"rss_mb", p.rss_mb},
              {"peak_rss_mb", round_to(peak_rss_mb_, 2)},
              {"usage_pct", p.usage_pct},
              {"pressure_state", p.state},
              {"relief_runs", relief_runs_},
              {"last_relief_at", last_relief_at_},
              {"last_relief_freed_mb", last_relief_freed_mb_},
              {"sqlite_cache_mb_per_conn", sizing_.cache_mb},
              {"sqlite_mmap_mb_per_conn", sizing_.mmap_mb},
              {"sqlite_soft_heap_mb", sizing_.soft_heap_mb},
              {"sqlite_hard_heap_mb", sizing_.hard_heap_mb}};
}

std::pair<bool, Json> MemoryGovernor::enforce_budget(ReliefTarget* db) {
  Pressure p = get_pressure();
  double rss = p.rss_mb;
  double usage = p.usage_pct;
  if (usage >= 70.0) {
    // An unforced run measures again and may find NORMAL; its answer then has no usage_pct and the
    // first figure stands, which is below 85 and so passes the check further down.
    Json relief = relieve_memory(db, usage >= 85.0);
    if (relief.contains("rss_after_mb")) rss = relief["rss_after_mb"].get<double>();
    if (relief.contains("usage_pct")) usage = relief["usage_pct"].get<double>();
  }
  // 980 of 1024 MB is 95.7 %, but if relief brings it down to 900, usage is 87.9 % and the work
  // proceeds.
  if (usage >= 95.0) {
    return {false,
            Json{{"ok", false},
                 {"error", fmt::format("RAM ceiling protection active ({:.1f} MB / {:.0f} MB, "
                                       "{:.1f}%). Retry shortly.",
                                       rss, max_ram_mb_, usage)},
                 {"rss_mb", rss},
                 {"max_ram_mb", max_ram_mb_},
                 {"usage_pct", usage}}};
  }
  return {true, Json::object()};
}

}  // namespace quellor::maintenance
