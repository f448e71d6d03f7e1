// quellor-nodesim payloads and sweeps: the wire body in each sweep mode, the body size limit,
// how sweeps become flushes, the signal population's invariants, and latency percentiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "nodesim/node.hpp"
#include "nodesim/payload.hpp"
#include "nodesim/run_stats.hpp"
#include "nodesim/sweep_model.hpp"

namespace quellor::nodesim {
namespace {

using nlohmann::json;

// The power has three decimals on purpose, so that the body's rounding to two shows: -61.237 is
// sent as -61.24.
Detection detection(double freq, bool faded = false) {
  Detection d;
  d.freq_mhz = freq;
  d.power_db = -61.237;
  d.noise_floor_db = -95.1;
  d.bandwidth_khz = 25.0;
  d.hits = 3;
  d.match_tag = "LORA";
  d.faded = faded;
  return d;
}

// The pass number 17 is what the body test looks for, under sweep_id or last_pass depending on the
// mode.
FlushHeader header(SweepMode mode, bool complete) {
  FlushHeader h;
  h.node_id = "sim-node-2";
  h.lat = 52.123456;
  h.lon = 5.25;
  h.alt = 12.0;
  h.clock_offset_sec = -1.5;
  h.mode = mode;
  h.pass = 17;
  h.sweep_complete = complete;
  return h;
}

TEST(NodesimPayloadTest, BodyPerSweepMode) {
  struct Case {
    SweepMode mode;
    bool complete;
    bool has_sweep_id;
    bool has_sweep_complete;
    bool has_last_pass;
    bool has_faded_pass;
  };
  // Pass mode stamps the pass number on the records, sweep-id mode puts it once on the body, and
  // wrap mode sends neither. The first two announce a finished sweep with sweep_complete, which is
  // left out, not sent as false, while the sweep goes on. Wrap mode leaves it out even for a
  // complete sweep.
  const Case cases[] = {
      {SweepMode::kPass, false, false, false, true, true},
      {SweepMode::kPass, true, false, true, true, true},
      {SweepMode::kSweepId, false, true, false, false, true},
      {SweepMode::kSweepId, true, true, true, false, true},
      {SweepMode::kWrap, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Packs both inputs into one number for the trace: the mode in the tens, the complete flag in
    // the units.
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.complete);
    const json body = json::parse(build_payload(header(c.mode, c.complete), 1700000000.25,
                                                {detection(433.92), detection(434.5, true)}));
    EXPECT_EQ(body["node_id"], "sim-node-2");
    EXPECT_DOUBLE_EQ(body["node_gps"]["lat"].get<double>(), 52.123456);
    EXPECT_DOUBLE_EQ(body["node_gps"]["lon"].get<double>(), 5.25);
    EXPECT_DOUBLE_EQ(body["client_clock_offset_sec"].get<double>(), -1.5);
    EXPECT_EQ(body.contains("sweep_id"), c.has_sweep_id);
    // The body is const, and reading a missing key from a const nlohmann object is undefined, so
    // the value is read only where the key is expected.
    if (c.has_sweep_id) {
      EXPECT_EQ(body["sweep_id"], 17);
    }
    EXPECT_EQ(body.contains("sweep_complete"), c.has_sweep_complete);
    // Fatal on a wrong count, because the references below index the array without a check.
    ASSERT_EQ(body["signals"].size(), 2u);
    const json& active = body["signals"][0];
    const json& faded = body["signals"][1];
    EXPECT_DOUBLE_EQ(active["freq_mhz"].get<double>(), 433.92);
    EXPECT_DOUBLE_EQ(active["power_db"].get<double>(), -61.24);
    EXPECT_EQ(active["hits"], 3);
    EXPECT_EQ(active["match_tag"], "LORA");
    EXPECT_EQ(active["status"], "ACTIVE");
    EXPECT_DOUBLE_EQ(active["captured_epoch"].get<double>(), 1700000000.25);
    EXPECT_EQ(active.contains("last_pass"), c.has_last_pass);
    if (c.has_last_pass) {
      EXPECT_EQ(active["last_pass"], 17);
    }
    EXPECT_EQ(faded["status"], "FADED");
    // The faded record keeps its pass number in sweep-id mode too, where the active one has no
    // last_pass.
    EXPECT_EQ(faded.contains("faded_pass"), c.has_faded_pass);
  }
}

TEST(NodesimPayloadTest, EmptyFlushIsAnEmptySignalList) {
  // A sweep that heard nothing still has to send a valid body, with an empty array rather than a
  // missing or null list.
  const json body = json::parse(build_payload(header(SweepMode::kPass, true), 1.0, {}));
  ASSERT_TRUE(body["signals"].is_array());
  EXPECT_TRUE(body["signals"].empty());
}

TEST(NodesimPayloadTest, TryAddKeepsTheBodyWithinTheLimit) {
  // The smallest limit must hold at least the header and the closing text, since the size is
  // checked even if no record fits.
  for (std::size_t limit : {300u, 1000u, 5000u}) {
    SCOPED_TRACE(limit);
    PayloadWriter w(header(SweepMode::kPass, false), 1.0);
    // The loop ends at the first refusal. A refused record must leave no trace in the text, or the
    // parsed count below would differ from the accepted one.
    std::size_t added = 0;
    while (w.try_add(detection(400.0 + static_cast<double>(added)), limit)) ++added;
    EXPECT_EQ(w.records(), added);
    const std::string body = w.finish();
    // Measured after finish(), so try_add has to reserve room for the text that closes the body.
    EXPECT_LE(body.size(), limit);
    EXPECT_EQ(json::parse(body)["signals"].size(), added);
  }
}

TEST(NodesimPayloadTest, PlanFlushes) {
  struct Case {
    std::vector<int> segment_sizes;
    std::vector<int> flush_sizes;
  };
  // Segments without detections get no flush: sizes 3, 0, 2 become flushes of 3 and 2. A sweep
  // with nothing in it still yields one empty flush, so that its end can be reported.
  const Case cases[] = {
      {{3, 0, 2}, {3, 2}},
      {{1, 1, 1, 1}, {1, 1, 1, 1}},
      {{0, 4}, {4}},
      {{0, 0}, {0}},
  };
  // A flush reaches its detections through a pointer, so this list and the sweep are both declared
  // to outlive the flushes that are read below.
  const std::vector<Detection> empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.segment_sizes));
    SweepDetections sweep;
    for (int n : c.segment_sizes) sweep.emplace_back(static_cast<std::size_t>(n), detection(1.0));
    const std::vector<Flush> flushes = plan_flushes(sweep, empty);
    ASSERT_EQ(flushes.size(), c.flush_sizes.size());
    for (std::size_t i = 0; i < flushes.size(); ++i) {
      EXPECT_EQ(flushes[i].detections->size(), static_cast<std::size_t>(c.flush_sizes[i]));
      // Only the last flush closes the sweep: for sizes 3 and 2 the flags are false, true.
      EXPECT_EQ(flushes[i].sweep_complete, i + 1 == flushes.size());
    }
  }
}

TEST(NodesimSweepModelTest, Capacity) {
  struct Case {
    double start, stop;
    int segments;
    std::int64_t capacity;
  };
  // Each segment loses a 2.5 MHz guard and the rest is divided into 5 kHz places: 100 MHz in one
  // segment leaves 97.5 MHz, which is 19500 places. A range that is reversed or narrower than the
  // guard gives 0, not a negative count.
  const Case cases[] = {
      {400.0, 500.0, 4, 4 * 4500},  // 25 MHz segments, 22.5 MHz usable each
      {400.0, 500.0, 1, 19500},
      {100.0, 6000.0, 1, 1179500},
      {1.0, 2.0, 1, 0},  // narrower than the guard
      {500.0, 400.0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(signal_capacity(c.start, c.stop, c.segments), c.capacity);
  }
}

TEST(NodesimSweepModelTest, SweepInvariants) {
  struct Case {
    double fading, drift;
  };
  // The rows cover no variation, drift alone, fading for all signals, and a mix of both.
  for (const Case c : {Case{0.0, 0.0}, Case{0.0, 1.0}, Case{1.0, 0.3}, Case{0.2, 0.3}}) {
    SCOPED_TRACE(c.fading * 10 + c.drift);
    ModelConfig config;
    config.signals = 600;
    config.segments = 4;
    config.fading_share = c.fading;
    config.drift_share = c.drift;
    SweepModel model(config, 7);
    std::set<long> ever_heard;
    std::size_t smallest_sweep = config.signals;
    for (int sweep = 0; sweep < 40; ++sweep) {
      const SweepDetections s = model.next_sweep();
      ASSERT_EQ(s.size(), 4u);
      std::set<long> buckets;
      // Below zero means no segment of this sweep has been heard yet, so the first one has no gap
      // to check.
      double previous_hi = -1.0;
      std::size_t heard = 0;
      for (const auto& segment : s) {
        for (std::size_t i = 0; i < segment.size(); ++i) {
          const double f = segment[i].freq_mhz;
          EXPECT_GT(f, config.freq_start_mhz);
          EXPECT_LT(f, config.freq_stop_mhz);
          if (i > 0) {
            EXPECT_LT(segment[i - 1].freq_mhz, f);
          }
          // Numbers the 5 kHz step nearest to the frequency: 433.92 MHz is step 86784.
          buckets.insert(std::lround(f * 200.0));
        }
        // An empty segment has no front or back to read, and leaves the previous top in place for
        // the next segment that was heard.
        if (!segment.empty()) {
          // Each flush starts more than 2 MHz above the previous one's top.
          if (previous_hi > 0.0) {
            EXPECT_GT(segment.front().freq_mhz, previous_hi + 2.0);
          }
          previous_hi = segment.back().freq_mhz;
        }
        heard += segment.size();
      }
      // Equal counts mean that no two signals of one sweep share a step.
      EXPECT_EQ(buckets.size(), heard);
      ever_heard.insert(buckets.begin(), buckets.end());
      smallest_sweep = std::min(smallest_sweep, heard);
    }
    // Exactly 600 steps over 40 sweeps says two things: each signal was heard at least once, and
    // drift never carried one into a new step, which would push the count above 600.
    EXPECT_EQ(ever_heard.size(), 600u);
    if (c.fading == 0.0) {
      EXPECT_EQ(smallest_sweep, 600u);
    }
    if (c.fading == 1.0) {
      EXPECT_LT(smallest_sweep, 600u);
    }
  }
}

TEST(NodesimSweepModelTest, SteadySignalsStayBelowTheChangeThreshold) {
  ModelConfig config;
  config.signals = 200;
  config.fading_share = 0.0;
  config.drift_share = 0.0;
  SweepModel model(config, 3);
  SweepDetections before = model.next_sweep();
  for (int sweep = 0; sweep < 10; ++sweep) {
    SweepDetections now = model.next_sweep();
    for (std::size_t seg = 0; seg < now.size(); ++seg) {
      // Without fading or drift each segment keeps its signals in the same order, so index i means
      // the same signal in both sweeps.
      ASSERT_EQ(now[seg].size(), before[seg].size());
      for (std::size_t i = 0; i < now[seg].size(); ++i) {
        // The limit equals the power step up to which the reception metrics still report STEADY.
        EXPECT_LT(std::abs(now[seg][i].power_db - before[seg][i].power_db), 0.05);
      }
    }
    before = std::move(now);
  }
}

TEST(NodesimSweepModelTest, SameSeedSameSweeps) {
  ModelConfig config;
  config.signals = 100;
  // Two models share a seed and must agree to the last bit; the third has another seed and must
  // differ somewhere.
  SweepModel a(config, 11), b(config, 11), c(config, 12);
  bool differs_from_other_seed = false;
  for (int sweep = 0; sweep < 5; ++sweep) {
    const SweepDetections sa = a.next_sweep(), sb = b.next_sweep(), sc = c.next_sweep();
    for (std::size_t seg = 0; seg < sa.size(); ++seg) {
      ASSERT_EQ(sa[seg].size(), sb[seg].size());
      for (std::size_t i = 0; i < sa[seg].size(); ++i) {
        EXPECT_EQ(sa[seg][i].freq_mhz, sb[seg][i].freq_mhz);
        EXPECT_EQ(sa[seg][i].power_db, sb[seg][i].power_db);
      }
      // The size comparison comes first for a reason: once sizes match and sa is not empty, sc has
      // an element 0 to read.
      if (sc[seg].size() != sa[seg].size() ||
          (!sa[seg].empty() && sc[seg][0].freq_mhz != sa[seg][0].freq_mhz)) {
        differs_from_other_seed = true;
      }
    }
  }
  EXPECT_TRUE(differs_from_other_seed);
}

TEST(NodesimNodeTest, IdentityDependsOnSeedAndIndexOnly) {
  SimOptions o;
  o.seed = 5;
  // The repeated call shows that an identity does not depend on how many were made before it.
  const NodeIdentity a = make_node_identity(o, 0), again = make_node_identity(o, 0);
  const NodeIdentity b = make_node_identity(o, 1);
  EXPECT_EQ(a.node_id, "sim-node-1");
  EXPECT_EQ(b.node_id, "sim-node-2");
  EXPECT_EQ(a.model_seed, again.model_seed);
  EXPECT_EQ(a.lat, again.lat);
  EXPECT_NE(a.model_seed, b.model_seed);
  for (const NodeIdentity& n : {a, b}) {
    EXPECT_NEAR(n.lat, o.lat, 0.05);
    EXPECT_NEAR(n.lon, o.lon, 0.05);
    EXPECT_LE(std::abs(n.clock_offset_sec), o.max_clock_offset_sec);
  }
}

TEST(NodesimRunStatsTest, Percentile) {
  struct Case {
    std::vector<double> samples;
    double q;
    double expected;
  };
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  // The percentile is the sample at rank q times n, rounded up and at least 1, with no
  // interpolation: for 3.0 and 1.0 at 0.5 the rank is 1, giving 1.0. The hundred samples are
  // stored in falling order, so the function has to sort them. No samples give 0.0.
  const Case cases[] = {
      {{}, 0.5, 0.0},        {{7.0}, 0.5, 7.0},     {{7.0}, 0.95, 7.0},  {hundred, 0.5, 50.0},
      {hundred, 0.95, 95.0}, {hundred, 1.0, 100.0}, {hundred, 0.0, 1.0}, {{3.0, 1.0}, 0.5, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_DOUBLE_EQ(percentile(c.samples, c.q), c.expected);
  }
}

TEST(NodesimRunStatsTest, SummaryCountsOnlyAnsweredRecords) {
  RunStats stats;
  stats.record(true, 2000, 500000, 0.010, "");
  stats.record(true, 1000, 250000, 0.030, "");
  stats.record(false, 2000, 500000, 0.020, "HTTP 503: busy");
  // The failed batch adds nothing to batches or records, but its bytes and latency count: 500000 +
  // 250000 + 500000 bytes, and a median of 20 ms, which would be 10 without it. The rate is 3000
  // records over 2.0 s.
  const Summary s = stats.summary(2, 2.0);
  EXPECT_EQ(s.batches, 2);
  EXPECT_EQ(s.records, 3000);
  EXPECT_EQ(s.bytes, 1250000);
  EXPECT_EQ(s.http_errors, 1);
  EXPECT_DOUBLE_EQ(s.records_per_sec, 1500.0);
  EXPECT_DOUBLE_EQ(s.latency_p50_ms, 20.0);
  EXPECT_EQ(s.last_error, "HTTP 503: busy");
}

}  // namespace
}  // namespace quellor::nodesim
