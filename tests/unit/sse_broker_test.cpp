// Event broker: text format, coalescing, immediate events, dead clients.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/sse_broker.hpp"

namespace quellor::server {
namespace {

using namespace std::chrono_literals;

// The tests watch an event broker through the queues it hands out: payloads go in through publish,
// and finished texts come out of pop, which waits up to a given number of seconds. Brokers are
// created with a 0.25 s interval and run in real time, so the pop timeouts decide what a test
// proves. A short one shows that a text went out at once, and one longer than the interval shows
// that nothing was left waiting.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(SSEBroker, EventTextFormat) {
  EXPECT_EQ(SSEBroker::format_event("update", Json{{"type", "ingest"}, {"processed", 3},
                                                   {"list", {1, "a"}}, {"x", 1.5}}),
            "event: update\ndata: {\"type\": \"ingest\", \"processed\": 3, \"list\": [1, \"a\"], "
            "\"x\": 1.5}\n\n");
}

TEST(SSEBroker, NothingHappensWithoutClients) {
  auto b = SSEBroker::create(0.25);
  b->publish("update", Json{{"n", 1}});
  b->publish("update", Json{{"n", 2}});  // would be deferred if the first had been emitted
  auto q = b->subscribe();
  EXPECT_FALSE(q->pop(0.4).has_value());  // no timer was started either
  b->publish("update", Json{{"n", 3}});   // first real emission goes out at once
  auto t = q->pop(0.05);
  ASSERT_TRUE(t.has_value());
  EXPECT_NE(t->find("\"n\": 3"), std::string::npos);
}

TEST(SSEBroker, BurstIsCoalescedToTheLatestPayload) {
  auto b = SSEBroker::create(0.25);
  auto q = b->subscribe();
  b->publish("update", Json{{"n", 0}});
  // Read after publish returns, so the measured gap can be slightly shorter than the interval; the
  // lower bound of 0.24 allows for that.
  double emitted = steady_now();
  ASSERT_TRUE(q->pop(0.05).has_value());
  for (int n = 1; n <= 3; ++n) {
    b->publish("update", Json{{"n", n}});
    // Three pauses of 20 ms keep the whole burst well inside the 0.25 s interval.
    std::this_thread::sleep_for(20ms);
  }
  auto t = q->pop(1.0);
  double arrived = steady_now();
  ASSERT_TRUE(t.has_value());
  EXPECT_NE(t->find("\"n\": 3"), std::string::npos) << *t;
  EXPECT_GE(arrived - emitted, 0.24);
  EXPECT_LT(arrived - emitted, 0.6);
  EXPECT_FALSE(q->pop(0.4).has_value());  // exactly one event for the burst
}

TEST(SSEBroker, ImmediateEventCancelsThePendingOne) {
  auto b = SSEBroker::create(0.25);
  auto q = b->subscribe();
  b->publish("update", Json{{"n", 0}});
  ASSERT_TRUE(q->pop(0.05).has_value());
  b->publish("update", Json{{"n", "deferred"}});
  b->publish("update", Json{{"n", "now"}}, true);
  auto t = q->pop(0.05);
  ASSERT_TRUE(t.has_value());
  EXPECT_NE(t->find("\"now\""), std::string::npos);
  // Waiting 0.5 s outlasts the 0.25 s after which the deferred payload would have gone out.
  EXPECT_FALSE(q->pop(0.5).has_value());  // the deferred payload is never sent
}

TEST(SSEBroker, ClientThatReadsNothingIsDroppedAfter32Texts) {
  auto b = SSEBroker::create(0.25);
  auto slow = b->subscribe();
  auto reader = b->subscribe();
  for (int i = 0; i < 32; ++i) {
    b->publish("update", Json{{"i", i}}, true);
    // Emptying this queue each round leaves only the other client with a backlog.
    ASSERT_TRUE(reader->pop(0.05).has_value());
  }
  EXPECT_EQ(slow->size(), 32u);
  EXPECT_EQ(b->client_count(), 2u);
  // The 33rd text finds the unread queue already holding 32, and that client is dropped.
  b->publish("update", Json{{"i", 32}}, true);
  EXPECT_EQ(b->client_count(), 1u);
  EXPECT_EQ(slow->size(), 32u);  // later events no longer reach it
  b->publish("update", Json{{"i", 33}}, true);
  EXPECT_EQ(slow->size(), 32u);
  EXPECT_TRUE(reader->pop(0.05).has_value());
}

TEST(SSEBroker, ShutdownDropsClientsAndPendingEvent) {
  auto b = SSEBroker::create(0.25);
  auto q = b->subscribe();
  b->publish("update", Json{{"n", 0}});
  ASSERT_TRUE(q->pop(0.05).has_value());
  b->publish("update", Json{{"n", 1}});  // pending
  b->shutdown();
  EXPECT_EQ(b->client_count(), 0u);
  EXPECT_FALSE(q->pop(0.5).has_value());
}

}  // namespace
}  // namespace quellor::server
