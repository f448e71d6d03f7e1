// Memory governor: ceiling and SQLite figures, pressure thresholds, relief and the budget check.
#include "maintenance/memory_governor.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <new>
#include <thread>
#include <vector>

namespace quellor::maintenance {
namespace {

struct RecordingTarget : ReliefTarget {
  std::vector<bool> calls;
  void clear_caches_and_shrink(bool drain_pool) override { calls.push_back(drain_pool); }
};

TEST(MemoryGovernor, CeilingAndSizingFigures) {
  struct Case {
    double gb;
    double max_gb, max_mb;
    int cache, mmap, soft, hard;
  } cases[] = {
      {0.1, 0.25, 256.0, 8, 32, 64, 128},         {0.25, 0.25, 256.0, 8, 32, 64, 128},
      {5.0, 5.0, 5120.0, 34, 85, 921, 1280},      {8.0, 8.0, 8192.0, 48, 128, 1152, 1536},
      {64.0, 64.0, 65536.0, 48, 128, 1152, 1536},
  };
  for (const auto& c : cases) {
    MemoryGovernor g(
        c.gb, 12, [] { return 1.0; }, [] {});
    EXPECT_DOUBLE_EQ(g.max_ram_gb(), c.max_gb) << c.gb;
    EXPECT_DOUBLE_EQ(g.max_ram_mb(), c.max_mb) << c.gb;
    Json s = g.get_stats();
    EXPECT_EQ(s["sqlite_cache_mb_per_conn"], c.cache) << c.gb;
    EXPECT_EQ(s["sqlite_mmap_mb_per_conn"], c.mmap) << c.gb;
    EXPECT_EQ(s["sqlite_soft_heap_mb"], c.soft) << c.gb;
    EXPECT_EQ(s["sqlite_hard_heap_mb"], c.hard) << c.gb;
  }
}

TEST(MemoryGovernor, PressureStatesAndBudgetThresholds) {
  // Ceiling 1000 MB would need a fractional GB; use 1 GB = 1024 MB and RSS as a share of it.
  struct Case {
    double pct;        // RSS before, as usage percent
    double pct_after;  // RSS after relief
    const char* state;
    bool relief;   // relief ran
    bool drained;  // idle connections closed + heap trimmed
    bool allowed;
  } cases[] = {
      {69.9, 69.9, "NORMAL", false, false, true},  {70.0, 70.0, "ELEVATED", true, false, true},
      {84.9, 80.0, "ELEVATED", true, false, true}, {85.0, 85.0, "HIGH", true, true, true},
      {96.0, 94.9, "HIGH", true, true, true},      {99.0, 95.0, "HIGH", true, true, false},
  };
  for (const auto& c : cases) {
    std::vector<double> readings = {c.pct * 10.24, c.pct * 10.24, c.pct * 10.24,
                                    c.pct_after * 10.24};
    std::size_t i = 0;
    int trims = 0;
    MemoryGovernor g(
        1.0, 12, [&] { return readings[std::min(i++, readings.size() - 1)]; }, [&] { ++trims; });
    EXPECT_EQ(g.get_pressure().state, c.state) << c.pct;
    RecordingTarget target;
    auto [ok, body] = g.enforce_budget(&target);
    EXPECT_EQ(ok, c.allowed) << c.pct;
    EXPECT_EQ(target.calls.size(), c.relief ? 1u : 0u) << c.pct;
    if (c.relief) {
      EXPECT_EQ(target.calls[0], c.drained) << c.pct;
    }
    EXPECT_EQ(trims, c.drained ? 1 : 0) << c.pct;
    if (!c.allowed) {
      EXPECT_EQ(body["ok"], false);
      EXPECT_EQ(body["error"],
                "RAM ceiling protection active (972.8 MB / 1024 MB, 95.0%). Retry shortly.");
      EXPECT_EQ(body["usage_pct"], 95.0);
      EXPECT_EQ(body["max_ram_mb"], 1024.0);
    } else {
      EXPECT_TRUE(body.empty());
    }
  }
}

TEST(MemoryGovernor, ReliefResultsAndCounters) {
  std::vector<double> readings = {500.0, 400.0, 100.0, 100.0};
  std::size_t i = 0;
  MemoryGovernor g(
      1.0, 12, [&] { return readings[std::min(i++, readings.size() - 1)]; }, [] {});
  Json idle = g.relieve_memory(nullptr, false);  // 500 MB of 1024 is NORMAL: nothing done
  EXPECT_EQ(idle, Json::parse(R"({"ok":true,"triggered":false,"rss_before_mb":500.0,
      "rss_after_mb":500.0,"freed_mb":0.0,"pressure_state":"NORMAL"})"));
  RecordingTarget target;
  Json forced = g.relieve_memory(&target, true);
  EXPECT_EQ(forced, Json::parse(R"({"ok":true,"triggered":true,"rss_before_mb":400.0,
      "rss_after_mb":100.0,"freed_mb":300.0,"usage_pct":9.8,"pressure_state":"NORMAL",
      "max_ram_mb":1024.0})"));
  EXPECT_EQ(target.calls, std::vector<bool>{true});
  Json stats = g.get_stats();
  EXPECT_EQ(stats["relief_runs"], 1);
  EXPECT_EQ(stats["last_relief_freed_mb"], 300.0);
  EXPECT_EQ(stats["peak_rss_mb"], 500.0);
  EXPECT_EQ(stats["last_relief_at"].get<std::string>().size(), 20u);
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "max_ram_gb", "max_ram_mb", "rss_mb", "peak_rss_mb", "usage_pct", "pressure_state",
                "relief_runs", "last_relief_at", "last_relief_freed_mb", "sqlite_cache_mb_per_conn",
                "sqlite_mmap_mb_per_conn", "sqlite_soft_heap_mb", "sqlite_hard_heap_mb"}));
}

// Keeps the compiler from leaving out writes to memory that is freed right after.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Heap that many threads used and freed goes back to the system on relief. With the allocator's
// default thresholds a large freed block raises them, and what later threads free stays at the
// top of their arenas, where no trim reaches: here about 190 MB.
TEST(MemoryGovernor, ReliefGivesBackTheHeapThatManyThreadsFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks in quarantine";
#endif
  const AllocatorSettings& settings = configure_allocator();
  std::printf("allocator: %d arenas, mmap threshold %ld, trim threshold %ld, applied %d\n",
              settings.arena_max, settings.mmap_threshold_bytes, settings.trim_threshold_bytes,
              settings.applied ? 1 : 0);
  const double before = read_process_rss_mb();
  {
    constexpr std::size_t kLarge = 20u << 20;
    void* large = ::operator new(kLarge);
    std::memset(large, 1, kLarge);
    escape(large);
    ::operator delete(large);
  }
  constexpr int kThreads = 8;
  constexpr std::size_t kBlock = 64u << 10;
  constexpr int kBlocks = 384;  // 24 MB per thread
  std::latch all_hold(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<void*> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(::operator new(kBlock));
        std::memset(blocks.back(), 1, kBlock);
        escape(blocks.back());
      }
      all_hold.arrive_and_wait();  // all at once, so each thread works in an arena of its own
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) ::operator delete(*it);
    });
  }
  for (auto& t : threads) t.join();
  const double idle = read_process_rss_mb();

  MemoryGovernor governor(0.25, 12);  // the process's own RSS and heap trimming
  const Json relief = governor.relieve_memory(nullptr, true);
  const double kept = relief["rss_after_mb"].get<double>() - before;
  std::printf(
      "RSS %.1f MB before, %.1f MB once freed, %.1f MB after relief: %.1f MB kept of "
      "%.0f MB used\n",
      before, idle, relief["rss_after_mb"].get<double>(), kept,
      kThreads * static_cast<double>(kBlocks * kBlock) / 1048576.0);
  EXPECT_TRUE(settings.applied);
  EXPECT_LT(kept, 24.0);
}

TEST(MemoryGovernor, RssReading) {
  auto dir = std::filesystem::temp_directory_path() / "quellor-rss-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "status") << "Name:\tx\nVmPeak:\t  9999 kB\nVmRSS:\t  204800 kB\n";
  EXPECT_DOUBLE_EQ(read_process_rss_mb((dir / "status").string()), 200.0);
  std::ofstream(dir / "norss") << "Name:\tx\n";
  // Without a VmRSS line the peak resident size of this process is used: above zero.
  EXPECT_GT(read_process_rss_mb((dir / "norss").string()), 0.0);
  EXPECT_GT(read_process_rss_mb((dir / "missing").string()), 0.0);
  EXPECT_GT(read_process_rss_mb(), 0.0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quellor::maintenance
