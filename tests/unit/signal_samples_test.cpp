// Top-N retention (priorities, ties, final order), sample-order names, scatter reservoirs.
#include "analytics/signal_samples.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quellor::analytics {
namespace {

SampledRow make_row(std::int64_t id) {
  auto cols = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id"});
  return SampledRow{storage::Row(cols, {id}), {}};
}

std::vector<std::int64_t> ids(const Json& sample) {
  std::vector<std::int64_t> out;
  for (const Json& r : sample) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

TEST(TopSample, KeepsTheHighestPrioritiesAndTheFirstOfEqualRows) {
  // (receiving, |step|) per row; seen and peak equal. Limit 3.
  struct In {
    bool rec;
    double step;
  } rows[] = {{false, 9.0}, {true, 1.0}, {true, 2.0}, {true, 1.0}, {true, 0.5}, {true, 2.0}};
  TopSample top(3);
  std::int64_t seq = 0;
  for (const In& r : rows) {
    ++seq;
    top.push(sample_priority("most_changed", r.rec, r.step, 0.0, -50.0, seq), make_row(seq));
  }
  // Receiving first whatever the step; the two 2.0 steps (rows 3, 6), then the first of the
  // two equal 1.0 steps (row 2, read before row 4).
  EXPECT_EQ(ids(top.finalize()), (std::vector<std::int64_t>{3, 6, 2}));
}

TEST(TopSample, OrdersByTheChosenSortKeys) {
  struct Case {
    const char* sort;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"most_changed", {1, 2, 3}},  // |step| 3, 2, 1
      {"most_recent", {3, 2, 1}},   // seen 300, 200, 100
      {"peak_power", {2, 3, 1}},    // peak -10, -20, -30
  };
  const double step[] = {3.0, 2.0, 1.0}, seen[] = {100, 200, 300}, peak[] = {-30, -10, -20};
  for (const Case& c : cases) {
    TopSample top(40);
    for (int i = 0; i < 3; ++i) {
      top.push(sample_priority(c.sort, true, step[i], seen[i], peak[i], i + 1), make_row(i + 1));
    }
    EXPECT_EQ(ids(top.finalize()), c.expected) << c.sort;
  }
  EXPECT_EQ(normalize_sample_sort("  PEAK_Power "), "peak_power");
  EXPECT_EQ(normalize_sample_sort("foo"), "most_changed");
  EXPECT_EQ(normalize_sample_sort(""), "most_changed");
}

TEST(ScatterSample, HoldsAtMostItsLimitAndReplacesUniformly) {
  std::mt19937_64 rng(2026);
  ScatterSample s(100);
  for (int i = 0; i < 1000; ++i) {
    s.offer(ScatterPoint{"n", static_cast<double>(i), "b", -50.0, 1, "T", "PASSED"}, rng);
  }
  Json pts = s.to_json();
  ASSERT_EQ(pts.size(), 100u);
  EXPECT_EQ(s.offered(), 1000);
  // Uniform replacement leaves about 10 % of the points from the first 100 offered; keeping
  // the first points only would leave all of them.
  int early = 0;
  for (const Json& p : pts) early += p["freq_mhz"].get<double>() < 100.0 ? 1 : 0;
  EXPECT_LT(early, 40);
  EXPECT_EQ(pts[0]["reception_state"], "PASSED");
}

}  // namespace
}  // namespace quellor::analytics
