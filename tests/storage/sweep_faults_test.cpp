// Sweep numbers and presence events under the conditions that used to corrupt them: numbers at
// the top of the range, a failed batch queued behind another batch of its node, a node that
// restarts its numbering, late flushes, server restarts after a completed sweep, and a
// randomized mix of all of these with the alternation of presence events checked after every
// step. Also the running average on both backends (one rounding rule) and merged hit counts at
// the cap.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/json_text.hpp"
#include "ingest/ingest.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using namespace testing_support;

class SweepFaultsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    reopen();
  }
  void TearDown() override {
    db.reset();
    BackendTest::TearDown();
  }
  // A server restart: the in-memory sweep state is gone, the database stays.
  void reopen() {
    db.reset();
    db = std::make_unique<SignalDatabase>(config(), 5.0, 120.0, "", 3, 0.0);
  }
  ingest::IngestResult push(const Json& payload, const ingest::IngestHooks& hooks = {}) {
    return ingest::ingest_text(*db, dump_json(payload), hooks);
  }
  std::vector<Row> rows(const std::string& sql, const Params& params = {}) {
    return db->with_conn([&](Connection& c) { return c.execute(sql, params).rows; });
  }
  std::int64_t node_sweep(const std::string& node) {
    auto r = rows("SELECT last_sweep_id FROM nodes WHERE node_id = ?", {node});
    return r.empty() ? 0 : r[0].get("last_sweep_id").as_int().value_or(-1);
  }
  std::int64_t signal_sweep(const std::string& node, double freq) {
    auto r =
        rows("SELECT last_sweep_id FROM signals WHERE node_id = ? AND freq_mhz = ?", {node, freq});
    return r.empty() ? -1 : r[0].get("last_sweep_id").as_int().value_or(-1);
  }
  // "D@freq" / "R@freq" for the events after `last_id`, in insertion order.
  std::vector<std::string> events_since(std::int64_t& last_id) {
    std::vector<std::string> out;
    for (const Row& r : rows("SELECT id, event_type, freq_mhz FROM signal_presence_events "
                             "WHERE id > ? ORDER BY id",
                             {last_id})) {
      out.push_back(r.get("event_type").text().substr(0, 1) + "@" +
                    fmt::format("{}", *r.get("freq_mhz").as_double()));
      last_id = *r.get("id").as_int();
    }
    return out;
  }
  // Empty when every signal's events alternate D, R, D, ... starting with D; else the first
  // offending signal and its sequence.
  std::string alternation_fault() {
    std::map<std::pair<std::string, std::int64_t>, std::string> seq;
    for (const Row& r : rows("SELECT node_id, freq_bucket, event_type FROM "
                             "signal_presence_events ORDER BY id")) {
      seq[{r.get("node_id").text(), *r.get("freq_bucket").as_int()}] +=
          r.get("event_type").text()[0];
    }
    for (const auto& [key, s] : seq) {
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != (i % 2 == 0 ? 'D' : 'R')) {
          return fmt::format("{} / {}: {}", key.first, key.second, s);
        }
      }
    }
    return {};
  }

  std::unique_ptr<SignalDatabase> db;
};

Json flush(const std::string& node, const std::vector<double>& freqs, std::int64_t pass,
           const std::string& status = "ACTIVE") {
  Json s = Json::array();
  for (double f : freqs) s.push_back({{"freq_mhz", f}, {"last_pass", pass}, {"status", status}});
  return {{"node_id", node}, {"signals", s}};
}

ingest::IngestHooks failing_hooks() {
  ingest::IngestHooks hooks;
  hooks.after_upsert_chunk = [](std::size_t) { throw std::runtime_error("injected failure"); };
  return hooks;
}

TEST_P(SweepFaultsTest, NumbersAtTheTopOfTheRangeSaturate) {
  // An explicit sweep number at 2^63 - 1, then the next sweeps: never negative, never reset.
  push({{"node_id", "top"},
        {"sweep_id", 9223372036854775807LL},
        {"signals", {{{"freq_mhz", 100.0}}}}});
  EXPECT_EQ(node_sweep("top"), MAX_SAFE_BIGINT);
  push({{"node_id", "top"}, {"signals", Json::array()}});  // an empty sweep: + 1
  push({{"node_id", "top"}, {"signals", {{{"freq_mhz", 100.0}}}}});
  EXPECT_EQ(node_sweep("top"), MAX_SAFE_BIGINT);
  EXPECT_EQ(signal_sweep("top", 100.0), MAX_SAFE_BIGINT);

  // A pass number of 1e30 saturates the same way; the signal stays in the node's latest sweep.
  push({{"node_id", "big"}, {"signals", {{{"freq_mhz", 200.0}, {"last_pass", 1e30}}}}});
  push(flush("big", {200.0, 201.0}, 5));
  EXPECT_EQ(node_sweep("big"), MAX_SAFE_BIGINT);
  EXPECT_EQ(signal_sweep("big", 200.0), MAX_SAFE_BIGINT);
  EXPECT_EQ(signal_sweep("big", 201.0), MAX_SAFE_BIGINT);
}

TEST_P(SweepFaultsTest, FailedBatchQueuedBehindAnotherRestoresWhatThatOneLeft) {
  const double A = 100.0, B = 200.0;
  push(flush("rx", {A, B}, 1));
  for (int p = 2; p <= 4; ++p) push(flush("rx", {A}, p));
  ASSERT_EQ(db->node_completed_sweep("rx"), 3);

  // Batch 1 (pass 5, completes 4 and logs B missing) holds the write lock while batch 2 of the
  // same node queues behind it; batch 2 then fails.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go = false;
  ingest::IngestHooks hold;
  hold.after_upsert_chunk = [&](std::size_t) {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  std::thread first([&] { push(flush("rx", {A}, 5), hold); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  std::thread second(
      [&] { EXPECT_THROW(push(flush("rx", {A}, 6), failing_hooks()), std::exception); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it queue
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(db->node_completed_sweep("rx"), 4);

  std::int64_t last = 0;
  push(flush("rx", {A}, 6));
  push(flush("rx", {A}, 7));
  EXPECT_EQ(events_since(last), (std::vector<std::string>{"D@200"}));
}

TEST_P(SweepFaultsTest, NodeThatRestartsItsNumberingCarriesItsSweepsOn) {
  const double A = 100.0, B = 200.0, C = 300.0;
  for (int p = 1; p <= 20; ++p) push(flush("rx", p <= 10 ? std::vector{A, B} : std::vector{A}, p));
  std::int64_t last = 0;
  EXPECT_EQ(events_since(last), (std::vector<std::string>{"D@200"}));
  ASSERT_EQ(node_sweep("rx"), 20);

  // The node's software restarts: pass 1 again, in two flushes, then pass 2.
  push(flush("rx", {A, B}, 1));
  push(flush("rx", {C}, 1));
  EXPECT_EQ(node_sweep("rx"), 21);
  for (double f : {A, B, C}) EXPECT_EQ(signal_sweep("rx", f), 21) << f;
  EXPECT_EQ(events_since(last), (std::vector<std::string>{"R@200"}));
  push(flush("rx", {A, B, C}, 2));
  push(flush("rx", {A, B, C}, 2));
  EXPECT_EQ(node_sweep("rx"), 22);
  EXPECT_TRUE(events_since(last).empty());

  // A lower number within the margin is a late flush, not a restart.
  push(flush("rx", {A}, 1));
  EXPECT_EQ(node_sweep("rx"), 22);
  EXPECT_EQ(signal_sweep("rx", A), 22);
}

TEST_P(SweepFaultsTest, LateFlushOfAMissingSignalIsNoReturn) {
  const double A = 100.0, B = 200.0;
  push(flush("rx", {A, B}, 1));
  for (int p = 2; p <= 6; ++p) push(flush("rx", {A}, p));
  std::int64_t last = 0;
  EXPECT_EQ(events_since(last), (std::vector<std::string>{"D@200"}));
  push(flush("rx", {B}, 2));  // a flush of pass 2 that arrives late
  EXPECT_TRUE(events_since(last).empty());
  push(flush("rx", {A, B}, 7));  // B really comes back
  push(flush("rx", {A, B}, 8));
  EXPECT_EQ(events_since(last), (std::vector<std::string>{"R@200"}));
}

TEST_P(SweepFaultsTest, RestartAfterACompletedSweepLogsNothingTwice) {
  const double A = 100.0, B = 200.0;
  struct Case {
    const char* name;
    Json completing;  // the last batch before the restart
  } cases[] = {
      {"sweep_complete",
       {{"node_id", "rx"},
        {"sweep_complete", true},
        {"signals", {{{"freq_mhz", A}, {"last_pass", 4}}}}}},
      {"empty sweep", {{"node_id", "rx"}, {"signals", Json::array()}}},
  };
  for (const auto& c : cases) {
    scratch_ = std::make_unique<ScratchDb>(GetParam());
    reopen();
    push(flush("rx", {A, B}, 1));
    for (int p = 2; p <= 3; ++p) push(flush("rx", {A}, p));
    push(c.completing);
    std::int64_t last = 0;
    EXPECT_EQ(events_since(last), (std::vector<std::string>{"D@200"})) << c.name;
    reopen();
    push(flush("rx", {A}, node_sweep("rx") + 1));
    push(flush("rx", {A}, node_sweep("rx") + 1));
    EXPECT_TRUE(events_since(last).empty()) << c.name;
    EXPECT_EQ(alternation_fault(), "") << c.name;
  }
}

TEST_P(SweepFaultsTest, RandomizedSequencesKeepPresenceEventsAlternating) {
  const std::vector<double> freqs = {100.0, 100.5, 101.0, 101.5, 102.0, 102.5, 103.0, 103.5};
  const std::vector<std::string> nodes = {"n1", "n2"};
  for (unsigned seed : {1u, 2u, 3u}) {
    scratch_ = std::make_unique<ScratchDb>(GetParam());
    reopen();
    std::mt19937 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    std::map<std::string, std::int64_t> pass = {{"n1", 1}, {"n2", 1}};
    std::map<std::string, std::int64_t> sweep_before;
    for (int step = 0; step < 120; ++step) {
      const std::string& node = nodes[rng() % nodes.size()];
      std::string what;
      if (chance(4)) {
        what = "server restart";
        reopen();
      } else if (chance(5)) {
        what = "numbering restart";
        pass[node] = 1;
      } else if (chance(8)) {
        what = "empty sweep";
        push({{"node_id", node}, {"signals", Json::array()}});
      } else {
        if (chance(40)) ++pass[node];
        std::int64_t p = pass[node];
        const bool late = chance(10) && p > 2;
        if (late) p -= 1 + static_cast<std::int64_t>(rng() % 5);
        Json sigs = Json::array();
        for (double f : freqs) {
          if (!chance(55)) continue;
          sigs.push_back(
              {{"freq_mhz", f}, {"last_pass", p}, {"status", chance(8) ? "PASSED" : "ACTIVE"}});
        }
        Json payload = {{"node_id", node}, {"signals", sigs}};
        if (chance(10)) payload["sweep_complete"] = true;
        if (chance(8)) {
          what = "failed flush";
          EXPECT_THROW(push(payload, failing_hooks()), std::exception);
        } else {
          what = late ? "late flush" : "flush";
          push(payload);
        }
      }
      const std::string where = fmt::format("seed {}, step {} ({} of {})", seed, step, what, node);
      ASSERT_EQ(alternation_fault(), "") << where;
      for (const auto& n : nodes) {
        const std::int64_t s = node_sweep(n);
        ASSERT_GE(s, sweep_before[n]) << where << ": the sweep of " << n << " went back";
        sweep_before[n] = s;
      }
    }
    // The sequence did exercise both transitions.
    auto n = [&](const char* type) {
      return rows("SELECT COUNT(*) AS n FROM signal_presence_events WHERE event_type = ?", {type})
          .at(0)
          .get("n")
          .as_int()
          .value_or(0);
    };
    EXPECT_GT(n("DISAPPEARED"), 3) << "seed " << seed;
    EXPECT_GT(n("RETURNED"), 3) << "seed " << seed;
  }
}

TEST_P(SweepFaultsTest, RunningAverageRoundsTheSameOnBothBackends) {
  // (-61.4 + -61.5) / 2 lands on a half: one rounding rule, whatever the engine's ROUND does.
  push({{"node_id", "rx"}, {"signals", {{{"freq_mhz", 100.0}, {"power_db", -61.4}}}}});
  push({{"node_id", "rx"}, {"signals", {{{"freq_mhz", 100.0}, {"power_db", -61.5}}}}});
  auto r = rows("SELECT avg_power_db FROM signals");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].get("avg_power_db").as_double(), -61.45);

  // Hits summed past the cap: the count saturates, the average stays within the detections.
  push({{"node_id", "cap"},
        {"signals",
         {{{"freq_mhz", 100.0}, {"power_db", -60.0}, {"hits", 9000000000000000000LL}},
          {{"freq_mhz", 100.0}, {"power_db", -40.0}, {"hits", 9000000000000000000LL}}}}});
  r = rows("SELECT hits, avg_power_db FROM signals WHERE node_id = 'cap'");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].get("hits").as_int(), MAX_SAFE_BIGINT);
  EXPECT_EQ(r[0].get("avg_power_db").as_double(), -50.0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SweepFaultsTest, ::testing::Values("sqlite", "mysql"),
                         backend_name);

}  // namespace
}  // namespace quellor::storage
