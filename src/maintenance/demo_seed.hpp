// Demo data: a realistic live picture of 21 signals on three nodes, three past snapshots and a
// day of power changes, drawn from a generator with a fixed seed so that every seeding draws
// the same figures; and the SEED_DEMO task.
#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include "common/json.hpp"
#include "maintenance/task_manager.hpp"

namespace quellor::storage {
class SignalDatabase;
}

namespace quellor::maintenance {

inline constexpr std::uint64_t DEMO_SEED = 42;
inline constexpr double DEMO_BASE_LAT = 52.7050;
inline constexpr double DEMO_BASE_LON = 5.2910;

// The draws of the demo: 64-bit Mersenne twister with DEMO_SEED, mapped to numbers by fixed
// arithmetic (not by the standard distributions, whose algorithms differ between libraries).
class DemoRandom {
 public:
  DemoRandom() : gen_(DEMO_SEED) {}
  // Uniform in [a, b).
  double uniform(double a, double b);
  // Uniform integer in [a, b] (a <= b).
  std::int64_t integer(std::int64_t a, std::int64_t b);

 private:
  std::mt19937_64 gen_;
};

// Seeds the demo at the current moment and returns the ingest result {processed, coalesced,
// skipped_invalid, elapsed_ms, records_per_sec} followed by past_snapshots_created and
// change_events_seeded.
//  1. Only when no snapshot is stored yet: three past snapshots ("Past Run -2h", "-1h", "-20m",
//     source "DEMO_PAST") of rows built in memory from the demo signals and node profiles.
//  2. The live signals as one ordinary ingest payload.
//  3. For each signal 4 to 9 power changes at distinct hours of the current UTC noon-to-noon
//     window, inserted in one write transaction.
// The draws do not depend on the clock, so two seedings store the same figures; only the
// times move with the moment. Errors are passed on (steps already done stay done).
Json seed_demo_data(storage::SignalDatabase& db);

// Registers SEED_DEMO: summary "Seeded <processed> signals + <past_snapshots_created> past
// snapshots" and an immediate "seed_demo" event with the result.
void register_seed_task(ServerTaskManager& mgr, std::shared_ptr<storage::SignalDatabase> db);

}  // namespace quellor::maintenance
