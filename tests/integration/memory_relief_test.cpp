// Memory relief gives freed heap back to the system: after large concurrent ingests under a
// small RAM ceiling, relief brings an idle server back near the size it started with, and it
// accepts ingest again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "maintenance/memory_governor.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Signals per flush. Each is reported 20 times in a flush of 100,000 detections, so that the
// flush is large to read and normalize but quick to write.
constexpr int kDistinct = 5000;

// One flush of `records` detections of node `node`, about 170 bytes each.
std::string flush_body(const std::string& node, int records) {
  std::string body = R"({"node_id":")" + node + R"(","signals":[)";
  body.reserve(static_cast<std::size_t>(records) * 200 + 100);
  char record[256];
  for (int i = 0; i < records; ++i) {
    std::snprintf(record, sizeof record,
                  R"(%s{"freq_mhz":%.6f,"power_db":%.2f,"noise_floor_db":-97.50,)"
                  R"("bandwidth_khz":12.5,"hits":%d,"match_tag":"tag-%d","status":"ACTIVE",)"
                  R"("lat":48.137154,"lon":11.576124})",
                  i ? "," : "", 100.0 + (i % kDistinct) * 0.01, -60.0 - (i % 300) * 0.1, 1 + i % 7,
                  i % 50);
    body += record;
  }
  body += "]}";
  return body;
}

TEST(MemoryRelief, AnIdleServerGivesFreedHeapBackAndAcceptsIngestAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed blocks in quarantine and ignore the allocator
  // settings, and their shadow memory takes a large part of a 256 MB ceiling by itself: the
  // premise (freed heap can go back to the system) does not hold in those builds.
  GTEST_SKIP() << "memory figures of a sanitizer's allocator";
#endif
  TestServer s([](server::ServerConfig& cfg) { cfg.max_ram_gb = 0.25; });
  maintenance::MemoryGovernor& governor = *s.app().mem_gov;
  const int kConcurrent = 8;
  const std::string body = flush_body("relief-node", 100000);
  const double start_rss = governor.get_pressure().rss_mb;
  std::printf("body %.1f MB; RSS %.1f MB at start, ceiling %.1f MB\n",
              static_cast<double>(body.size()) / 1048576.0, start_rss, governor.max_ram_mb());

  for (int round = 1; round <= 2; ++round) {
    std::vector<long> statuses(kConcurrent);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConcurrent; ++i) {
      clients.emplace_back([&, i] {
        statuses[static_cast<std::size_t>(i)] =
            http_request("POST", s.url("/api/ingest"), body).status;
      });
    }
    for (auto& c : clients) c.join();
    int accepted = 0;
    for (long st : statuses) {
      EXPECT_TRUE(st == 200 || st == 503) << st;  // refusals near the ceiling are fine here
      accepted += st == 200 ? 1 : 0;
    }
    std::printf("round %d: %d of %d accepted; RSS %.1f MB\n", round, accepted, kConcurrent,
                governor.get_pressure().rss_mb);
  }

  // Idle now: relief gives the freed heap back, and the next ingest finds room again.
  const HttpResult relief = http_request("POST", s.url("/api/ram/optimize"));
  ASSERT_EQ(relief.status, 200) << relief.body;
  const Json r = Json::parse(relief.body);
  const double kept_mb = r["rss_after_mb"].get<double>() - start_rss;
  std::printf(
      "relief: RSS %.1f MB -> %.1f MB (freed %.1f MB), %.1f%% of the ceiling; %.1f MB "
      "above the start\n",
      r["rss_before_mb"].get<double>(), r["rss_after_mb"].get<double>(),
      r["freed_mb"].get<double>(), r["usage_pct"].get<double>(), kept_mb);
  // With the allocator's default thresholds, 117 to 186 MB of freed heap stayed in its arenas.
  EXPECT_LT(kept_mb, 64.0);
  const HttpResult one = http_request("POST", s.url("/api/ingest"),
                                      R"({"node_id":"relief-node","signals":[{"freq_mhz":99.5}]})");
  EXPECT_EQ(one.status, 200) << one.body;
}

}  // namespace
}  // namespace quellor::testing
