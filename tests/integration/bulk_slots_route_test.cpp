// The bulk read streams (active-now, CSV export) share the server's bulk CPU slots: with one
// slot, concurrent streams queue for it and still answer in full, on both backends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

INSTANTIATE_TEST_SUITE_P(Backends, BulkSlotsRoutes, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
