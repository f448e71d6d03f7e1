// Alert webhooks against a real local receiver: presence and node alerts with the stored facts
// and their signature, delivery off the ingest path, retries, give-ups and the bounded queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "http_client.hpp"
#include "server/alerts/alert.hpp"
#include "server/alerts/webhook_dispatcher.hpp"
#include "server/metrics/registry.hpp"
#include "test_server.hpp"
#include "webhook_receiver.hpp"

namespace quellor::testing {
namespace {

using namespace std::chrono_literals;
using server::alerts::Alert;
using server::alerts::WebhookDispatcher;
using server::alerts::WebhookOptions;

constexpr const char* kSecret = "hook-s3cret";

class AlertWebhooks : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
  std::unique_ptr<TestServer> start(const std::vector<std::string>& hooks,
                                    double node_timeout_sec = 0, int queue_size = 1000) {
    auto backend = on_backend(GetParam());
    return std::make_unique<TestServer>([=](server::ServerConfig& c) {
      if (backend) backend(c);
      c.alert_webhooks = hooks;
      c.alert_secret = kSecret;
      c.node_timeout_sec = node_timeout_sec;
      c.alert_queue_size = queue_size;
    });
  }
  // One sweep of `node` hearing `freqs`; returns the seconds the answer took.
  static double ingest(TestServer& s, const std::string& node, int pass,
                       const std::vector<double>& freqs) {
    Json sigs = Json::array();
    for (double f : freqs)
      sigs.push_back({{"freq_mhz", f}, {"power_db", -60.0}, {"last_pass", pass}});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = http_request("POST", s.url("/api/ingest"),
                          Json{{"node_id", node}, {"signals", sigs}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // 200 MHz heard on pass 1, missed on passes 2-5 (DISAPPEARED), heard again on pass 6.
  static void disappear_and_return(TestServer& s, const std::string& node) {
    ingest(s, node, 1, {100.0, 200.0});
    for (int pass = 2; pass <= 5; ++pass) ingest(s, node, pass, {100.0});
    ingest(s, node, 6, {100.0, 200.0});
  }
};

TEST_P(AlertWebhooks, PresenceAlertsCarryTheStoredEventsSigned) {
  WebhookReceiver a, b;
  auto s = start({a.url(), b.url()});
  disappear_and_return(*s, "rx-1");
  for (WebhookReceiver* r : {&a, &b}) ASSERT_TRUE(r->wait_for(2, 15s));
  const auto stored = s->app().db->with_conn([](storage::Connection& c) {
    return c.execute("SELECT event_type, event_epoch FROM signal_presence_events ORDER BY id").rows;
  });
  ASSERT_EQ(stored.size(), 2u);
  const std::string host = server::alerts::local_server_name();
  for (WebhookReceiver* r : {&a, &b}) {
    const auto got = r->received();
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const Json j = parse_json_text(got[i].body);
      EXPECT_EQ(j.at("type"), stored[i][0].text());
      EXPECT_EQ(j.at("node_id"), "rx-1");
      EXPECT_EQ(j.at("freq_mhz"), 200.0);
      EXPECT_EQ(j.at("event_epoch").get<double>(), stored[i][1].as_double().value());
      EXPECT_EQ(j.at("server"), host);
      EXPECT_EQ(got[i].headers.at("content-type"), "application/json");
      EXPECT_EQ(got[i].headers.at("x-quellor-event"), stored[i][0].text());
      EXPECT_EQ(got[i].headers.at("x-quellor-signature"),
                server::alerts::alert_signature(kSecret, got[i].body));
      EXPECT_EQ(got[i].headers.at("x-quellor-delivery").size(), 32u);
    }
    EXPECT_EQ(parse_json_text(got[0].body).at("type"), "DISAPPEARED");
    EXPECT_EQ(parse_json_text(got[1].body).at("type"), "RETURNED");
  }
  // A wrong secret does not verify.
  EXPECT_NE(a.received()[0].headers.at("x-quellor-signature"),
            server::alerts::alert_signature("other", a.received()[0].body));
  // The secret is not kept in the running configuration.
  EXPECT_EQ(s->app().config.alert_secret, "");
}

// OFFLINE comes from the periodic check, with no further ingest; ONLINE once when the node is
// heard again; a node already offline when first seen gives no alert either way.
TEST_P(AlertWebhooks, NodeGoesOfflineByItselfAndComesBackOnce) {
  WebhookReceiver r;
  auto s = start({r.url()}, 1.0);
  ingest(*s, "rx-quiet", 1, {300.0});
  const double heard = now_epoch();
  ASSERT_TRUE(r.wait_for(1, 10s));
  Json j = parse_json_text(r.received()[0].body);
  EXPECT_EQ(j.at("type"), "OFFLINE");
  EXPECT_EQ(j.at("node_id"), "rx-quiet");
  EXPECT_FALSE(j.contains("freq_mhz"));
  EXPECT_NEAR(j.at("event_epoch").get<double>(), j.at("last_heartbeat_epoch").get<double>() + 1.0,
              1e-6);
  EXPECT_NEAR(j.at("last_heartbeat_epoch").get<double>(), heard, 2.0);
  std::this_thread::sleep_for(1500ms);  // several more checks: still one alert
  EXPECT_EQ(r.received().size(), 1u);

  ingest(*s, "rx-quiet", 2, {300.0});
  ASSERT_TRUE(r.wait_for(2, 10s));
  j = parse_json_text(r.received()[1].body);
  EXPECT_EQ(j.at("type"), "ONLINE");
  EXPECT_EQ(j.at("node_id"), "rx-quiet");
  EXPECT_EQ(r.received()[1].headers.at("x-quellor-signature"),
            server::alerts::alert_signature(kSecret, r.received()[1].body));

  // A node whose first sighting is already offline (stale heartbeat) gives no OFFLINE for
  // that, nor an ONLINE when it is heard again (only a later OFFLINE of its own).
  s->app().db->with_conn([](storage::Connection& c) {
    const double old = now_epoch() - 3600;
    c.execute(
        "INSERT INTO nodes (node_id, last_seen, last_heartbeat_epoch, status) "
        "VALUES (?, ?, ?, ?)",
        {"rx-stale", epoch_to_iso(old), old, "ONLINE"});
    return 0;
  });
  std::this_thread::sleep_for(1200ms);
  const double heard_again = now_epoch();
  ingest(*s, "rx-stale", 1, {500.0});
  std::this_thread::sleep_for(1200ms);
  for (const auto& hook : r.received()) {
    j = parse_json_text(hook.body);
    if (j.at("node_id") != "rx-stale") continue;
    EXPECT_EQ(j.at("type"), "OFFLINE") << hook.body;
    EXPECT_GE(j.at("last_heartbeat_epoch").get<double>(), heard_again - 1.0) << hook.body;
  }
}

// A receiver that holds every answer for 10 s: each ingest still answers at once. The first
// alert is recorded and unanswered while every later ingest returns; of the other 11, at most
// 4 wait in the queue and the rest are dropped, as the metrics show.
TEST_P(AlertWebhooks, SlowReceiverLeavesIngestAlone) {
  WebhookReceiver slow;
  slow.hold(10s);
  auto with_hooks = start({slow.url()}, 0, 4);
  auto without = start({});
  std::vector<double> hooked, plain;
  for (int node = 0; node < 3; ++node) {
    for (auto* list : {&hooked, &plain}) {
      TestServer& s = list == &hooked ? *with_hooks : *without;
      const std::string id = "rx-" + std::to_string(node);
      list->push_back(ingest(s, id, 1, {100.0, 200.0, 300.0}));
      for (int pass = 2; pass <= 5; ++pass) list->push_back(ingest(s, id, pass, {100.0}));
      list->push_back(ingest(s, id, 6, {100.0, 200.0, 300.0}));
    }
  }
  ASSERT_TRUE(slow.wait_for(1, 5s));
  // 12 alerts were queued; the receiver has taken the first and answered none.
  EXPECT_EQ(slow.received().size(), 1u);
  EXPECT_EQ(with_hooks->app().alerts->stats().delivered, 0u);
  std::sort(hooked.begin(), hooked.end());
  std::sort(plain.begin(), plain.end());
  std::printf(
      "ingest latency with a 10 s webhook receiver: median %.1f ms, max %.1f ms; "
      "without webhooks: median %.1f ms, max %.1f ms (%zu ingests each)\n",
      hooked[hooked.size() / 2] * 1e3, hooked.back() * 1e3, plain[plain.size() / 2] * 1e3,
      plain.back() * 1e3, plain.size());
  EXPECT_LT(hooked.back(), 5.0);  // far below the receiver's 10 s

  const std::uint64_t dropped = with_hooks->app().alerts->stats().dropped;
  EXPECT_GE(dropped, 7u);
  const std::string scrape = http_request("GET", with_hooks->url("/metrics")).body;
  EXPECT_NE(scrape.find("\nquellor_alerts_dropped_total " + std::to_string(dropped) + "\n"),
            std::string::npos)
      << scrape;
  // Released, the receiver gets every alert that was not dropped.
  slow.release();
  EXPECT_TRUE(slow.wait_for(12 - dropped, 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(slow.received().size(), 12 - dropped);
}

INSTANTIATE_TEST_SUITE_P(Backends, AlertWebhooks, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

Alert sample(const std::string& node) {
  return Alert{"DISAPPEARED", node, 1700000000.0, 433.92, "1-1000 MHz", "LORA", std::nullopt};
}

// Answers outside 2xx are repeated with the same delivery id after pauses that grow.
TEST(AlertDelivery, RetriesWithGrowingPausesUntilAccepted) {
  WebhookReceiver r;
  r.script({500, 503, 404});
  WebhookOptions o;
  o.urls = {r.url()};
  o.first_retry_sec = 0.1;
  WebhookDispatcher d(o, nullptr);
  d.publish(sample("rx-1"));
  ASSERT_TRUE(r.wait_for(4, 10s));
  const auto got = r.received();
  for (const auto& hook : got) {
    EXPECT_EQ(hook.headers.at("x-quellor-delivery"), got[0].headers.at("x-quellor-delivery"));
    EXPECT_EQ(hook.body, got[0].body);
    EXPECT_EQ(hook.headers.count("x-quellor-signature"), 0u);  // no secret: unsigned
  }
  std::vector<double> gaps;
  for (std::size_t i = 1; i < got.size(); ++i) {
    gaps.push_back(std::chrono::duration<double>(got[i].at - got[i - 1].at).count());
  }
  EXPECT_GE(gaps[0], 0.1);
  EXPECT_GT(gaps[1], gaps[0]);
  EXPECT_GT(gaps[2], gaps[1]);
  for (int i = 0; i < 100 && d.stats().delivered == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d.stats().delivered, 1u);
  EXPECT_EQ(d.stats().gave_up, 0u);
}

// A receiver that never accepts: at most 8 attempts, and none past the retry window; a
// give-up is not a drop.
TEST(AlertDelivery, GivesUpAfterEightAttemptsOrTheWindow) {
  struct Case {
    const char* label;
    double first_retry_sec;
    double window_sec;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"attempt limit", 0.005, 60.0, 8},
      // Attempts at 0, 0.2 and 0.6 s; the next pause (0.8 s) would end past the 1 s window.
      {"time window", 0.2, 1.0, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    WebhookReceiver r;
    r.script(std::vector<int>(20, 500));
    auto registry = std::make_shared<server::metrics::Registry>();
    WebhookOptions o;
    o.urls = {r.url()};
    o.first_retry_sec = tc.first_retry_sec;
    o.retry_window_sec = tc.window_sec;
    WebhookDispatcher d(o, registry);
    d.publish(sample("rx-1"));
    for (int i = 0; i < 300 && d.stats().gave_up == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(d.stats().gave_up, 1u);
    EXPECT_EQ(r.received().size(), tc.attempts);
    EXPECT_EQ(d.stats().dropped, 0u);
    EXPECT_EQ(registry->snapshot().alerts_dropped, 0u);
  }
}

// With the receiver busy on the first alert and room for two, publishing four more pushes out
// the two oldest waiting ones; each drop is counted once.
TEST(AlertDelivery, FullQueueDropsTheOldest) {
  WebhookReceiver r;
  r.hold(20s);
  auto registry = std::make_shared<server::metrics::Registry>();
  WebhookOptions o;
  o.urls = {r.url()};
  o.queue_size = 2;
  WebhookDispatcher d(o, registry);
  d.publish(sample("rx-1"));
  ASSERT_TRUE(r.wait_for(1, 10s));
  for (int n = 2; n <= 5; ++n) d.publish(sample("rx-" + std::to_string(n)));
  EXPECT_EQ(d.stats().dropped, 2u);
  EXPECT_EQ(registry->snapshot().alerts_dropped, 2u);
  r.release();
  ASSERT_TRUE(r.wait_for(3, 10s));
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> order;
  for (const auto& hook : r.received()) order.push_back(parse_json_text(hook.body).at("node_id"));
  EXPECT_EQ(order, (std::vector<std::string>{"rx-1", "rx-4", "rx-5"}));
}

}  // namespace
}  // namespace quellor::testing
