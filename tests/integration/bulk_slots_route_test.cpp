// The bulk read streams (active-now, CSV export) share the server's bulk CPU slots: with one
// slot, concurrent streams queue for it and still answer in full, on both backends, also when
// they outnumber the pooled connections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "ingest/ingest.hpp"
#include "server/bulk_slots.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

class BulkSlotsRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t pos = text.find("\r\n"); pos != std::string::npos;
       pos = text.find("\r\n", pos + 2)) {
    ++n;
  }
  return n;
}

TEST_P(BulkSlotsRoutes, StreamsQueueForTheOnlySlotAndAnswerInFull) {
  auto slots = std::make_shared<server::BulkSlots>(1);
  TestServer s(on_backend(GetParam()),
               [&](server::ServerApp& app) { app.ctx->bulk_slots = slots; });
  const int n = 4500;  // three blocks of rows per stream
  Json payload = {{"node_id", "bulk"}, {"signals", Json::array()}};
  for (int i = 0; i < n; ++i) payload["signals"].push_back({{"freq_mhz", 100.0 + i * 0.01}});
  ingest::ingest(*s.app().db, payload);

  HttpResult active;
  HttpResult csv;
  std::thread active_client;
  std::thread csv_client;
  {
    // The test takes the only slot, so both streams must queue for it.
    server::BulkSlots::Hold blocker(*slots);
    active_client = std::thread([&] {
      active = http_request("GET", s.url("/api/signals/active?sort_by=freq_mhz&sort_dir=asc"));
    });
    csv_client = std::thread([&] { csv = http_request("GET", s.url("/api/export/csv")); });
    auto both_queued = [&] {
      for (int i = 0; i < 1000 && slots->waiting() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return slots->waiting() == 2;
    };
    EXPECT_TRUE(both_queued()) << "waiting: " << slots->waiting();
  }
  active_client.join();
  csv_client.join();

  ASSERT_EQ(active.status, 200) << active.error;
  Json doc = Json::parse(active.body);
  EXPECT_EQ(doc["count"], n);
  ASSERT_EQ(doc["signals"].size(), static_cast<std::size_t>(n));
  EXPECT_EQ(doc["signals"][n - 1]["row_num"], n);
  EXPECT_DOUBLE_EQ(doc["signals"][n - 1]["freq_mhz"].get<double>(), 100.0 + (n - 1) * 0.01);

  ASSERT_EQ(csv.status, 200) << csv.error;
  EXPECT_EQ(csv.body.rfind("row_num,sort_order,id,freq_mhz,", 0), 0u);
  EXPECT_EQ(count_lines(csv.body), static_cast<std::size_t>(n) + 1);

  EXPECT_EQ(slots->in_use(), 0);
  EXPECT_EQ(slots->waiting(), 0);
}

// More streams than pooled connections, with one CPU slot. A stream takes its connection before
// the slot, so the one that finds every connection taken waits holding nothing, and the streams
// that hold the connections keep getting the slot between their writes. (Taken the other way
// round, the last stream would hold the slot while it waits for a connection, and the others
// would wait for the slot until that wait ran out.) All answer in full, the pool never opens
// more than its bound and no wait for a connection runs out.
TEST_P(BulkSlotsRoutes, MoreStreamsThanConnectionsAllAnswerWithinThePoolBound) {
  auto slots = std::make_shared<server::BulkSlots>(1);
  TestServer s(on_backend(GetParam()),
               [&](server::ServerApp& app) { app.ctx->bulk_slots = slots; });
  storage::SignalDatabase& db = *s.app().db;
  const int n = 1000;  // one block of rows per stream: two turns on the slot
  Json payload = {{"node_id", "bulk"}, {"signals", Json::array()}};
  for (int i = 0; i < n; ++i) payload["signals"].push_back({{"freq_mhz", 100.0 + i * 0.01}});
  ingest::ingest(db, payload);

  const int streams = db.max_connections() + 1;
  std::vector<HttpResult> answers(static_cast<std::size_t>(streams));
  std::vector<std::thread> clients;
  std::chrono::steady_clock::time_point start;
  {
    // The test holds the only slot until every stream has queued: the first ones for the
    // slot, each with its connection, the last one for a connection.
    server::BulkSlots::Hold blocker(*slots);
    for (auto& answer : answers) {
      clients.emplace_back([&s, &answer] {
        answer = http_request("GET", s.url("/api/signals/active?sort_by=freq_mhz&sort_dir=asc"));
      });
    }
    bool lined_up = false;
    for (int i = 0; i < 1000 && !lined_up; ++i) {
      lined_up = slots->waiting() == streams - 1 && db.pool_stats().waiting == 1;
      if (!lined_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(lined_up) << "waiting for the slot: " << slots->waiting()
                          << ", for a connection: " << db.pool_stats().waiting;
    start = std::chrono::steady_clock::now();
  }
  for (auto& c : clients) c.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const storage::PoolStats stats = db.pool_stats();
  std::printf(
      "%d streams of %d rows on %d connections and 1 slot: %.2f s; peak open %d, "
      "waits %lld, timed out %lld\n",
      streams, n, db.max_connections(), elapsed, stats.peak_open,
      static_cast<long long>(stats.waits), static_cast<long long>(stats.wait_timeouts));
  for (const HttpResult& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.error << answer.body.substr(0, 200);
    Json doc = Json::parse(answer.body);
    EXPECT_EQ(doc["count"], n);
    ASSERT_EQ(doc["signals"].size(), static_cast<std::size_t>(n));
    EXPECT_EQ(doc["signals"][n - 1]["row_num"], n);
    EXPECT_DOUBLE_EQ(doc["signals"][n - 1]["freq_mhz"].get<double>(), 100.0 + (n - 1) * 0.01);
  }
  EXPECT_LE(stats.peak_open, db.max_connections());
  EXPECT_EQ(stats.wait_timeouts, 0);
  EXPECT_EQ(stats.surplus_opened, 0);
  EXPECT_EQ(stats.exhausted, 0);
  EXPECT_EQ(slots->in_use(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, BulkSlotsRoutes, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
