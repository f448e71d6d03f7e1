/*
 * Builds a random but repeatable set of signals and plays it forward sweep by sweep. The
 * constructor checks the request against signal_capacity(), then draws distinct buckets in each
 * segment through segment_buckets(). next_sweep() updates fading and power state in place and
 * emits detections grouped by segment. Both draw from the same generator, so adding, removing or
 * reordering draws changes the results for a given seed.
 */
#include "nodesim/sweep_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace quellor::nodesim {

namespace {

constexpr double kBucketsPerMhz = 200.0;  // 5 kHz buckets
// Keeps a reported frequency inside its bucket (half a bucket is 2.5 kHz).
constexpr double kFreqJitterMhz = 0.0008;
constexpr double kFadeChance = 0.15;  // per sweep, for a present fading signal
constexpr int kMaxAbsentSweeps = 6;
constexpr double kDriftStepDb = 0.5;
constexpr double kDriftPull = 0.1;        // share of the distance back to the base level
// Two successive readings of a steady signal differ by at most 0.04 dB.
constexpr double kSteadyJitterDb = 0.02;  // below the server's 0.05 dB change threshold

constexpr std::array<std::string_view, 10> kTags = {
    "NEW",  "PRIMARY", "FM_BROADCAST", "AIS_MARITIME", "ADS_B",
    "LORA", "PMR446",  "DMR",          "TETRA",        "ISM_TELEMETRY"};
constexpr std::array<double, 5> kBandwidthsKhz = {12.5, 25.0, 200.0, 1000.0, 2000.0};

// First and last usable bucket of segment `i` (last < first when there is no room).
std::pair<std::int64_t, std::int64_t> segment_buckets(double start, double stop, int segments,
                                                      int i) {
  // The upper edge is exclusive, so neighbouring segments never share a bucket. For 400 to 500 MHz
  // in 4 segments, segment 0 spans 400 to 425 MHz: first is 402.5 * 200 = 80500 and last is 85000
  // - 1 = 84999, which leaves 4500 buckets.
  const double width = (stop - start) / segments;
  const double lo = start + width * i;
  const double hi = lo + width;
  const auto first = static_cast<std::int64_t>(std::ceil((lo + kGuardMhz) * kBucketsPerMhz));
  const auto last = static_cast<std::int64_t>(std::ceil(hi * kBucketsPerMhz)) - 1;
  return {first, last};
}

}  // namespace

std::int64_t signal_capacity(double freq_start_mhz, double freq_stop_mhz, int segments) {
  // The negated comparison also rejects NaN limits.
  if (segments < 1 || !(freq_stop_mhz > freq_start_mhz)) return 0;
  std::int64_t per_segment = -1;
  for (int i = 0; i < segments; ++i) {
    auto [first, last] = segment_buckets(freq_start_mhz, freq_stop_mhz, segments, i);
    const std::int64_t room = std::max<std::int64_t>(0, last - first + 1);
    // Rounding can give segments slightly different room. Signals are spread evenly, so the
    // tightest segment sets the limit for each; 4500 buckets in each of 4 segments give 18000.
    per_segment = per_segment < 0 ? room : std::min(per_segment, room);
  }
  return per_segment * segments;
}

SweepModel::SweepModel(const ModelConfig& config, std::uint64_t seed)
    : config_(config), rng_(seed) {
  if (config.signals < 0 ||
      config.signals >
          signal_capacity(config.freq_start_mhz, config.freq_stop_mhz, config.segments)) {
    throw std::invalid_argument("the frequency range has no room for that many signals");
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> base_power(-95.0, -35.0);
  std::uniform_real_distribution<double> noise(-102.0, -92.0);
  std::uniform_int_distribution<std::size_t> tag(0, kTags.size() - 1);
  std::uniform_int_distribution<std::size_t> bandwidth(0, kBandwidthsKhz.size() - 1);

  signals_.reserve(static_cast<std::size_t>(config.signals));
  std::vector<std::int64_t> pool;
  for (int seg = 0; seg < config.segments; ++seg) {
    // The remainder goes to the first segments, one each: 10 signals over 4 segments become 3, 3,
    // 2 and 2. The capacity check keeps this count within the segment's room.
    const int count = config.signals / config.segments + (seg < config.signals % config.segments);
    auto [first, last] =
        segment_buckets(config.freq_start_mhz, config.freq_stop_mhz, config.segments, seg);
    // Partial Fisher-Yates: the first `count` entries become a uniform sample of the segment.
    pool.resize(static_cast<std::size_t>(last - first + 1));
    for (std::size_t k = 0; k < pool.size(); ++k) pool[k] = first + static_cast<std::int64_t>(k);
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
      std::uniform_int_distribution<std::size_t> pick(k, pool.size() - 1);
      std::swap(pool[k], pool[pick(rng_)]);
    }
    // Sorting the sample, with segments visited in rising order, keeps signals_ in ascending
    // frequency, which next_sweep() relies on for the order of its lists.
    std::sort(pool.begin(), pool.begin() + count);
    for (int k = 0; k < count; ++k) {
      Signal s;
      s.bucket = pool[static_cast<std::size_t>(k)];
      s.segment = seg;
      s.base_power_db = base_power(rng_);
      s.power_db = s.base_power_db;
      s.noise_floor_db = noise(rng_);
      s.bandwidth_khz = kBandwidthsKhz[bandwidth(rng_)];
      // The tags are string literals, so the views stored here and copied into detections outlive
      // the model.
      s.match_tag = kTags[tag(rng_)];
      s.drifting = unit(rng_) < config.drift_share;
      s.fading = unit(rng_) < config.fading_share;
      signals_.push_back(s);
    }
  }
}

SweepDetections SweepModel::next_sweep() {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> freq_jitter(-kFreqJitterMhz, kFreqJitterMhz);
  std::uniform_real_distribution<double> steady_jitter(-kSteadyJitterDb, kSteadyJitterDb);
  std::normal_distribution<double> drift(0.0, kDriftStepDb);
  std::uniform_int_distribution<int> absence(1, kMaxAbsentSweeps);
  std::uniform_int_distribution<int> hits(1, 4);

  // One list per segment even if it stays empty, so an index always matches its segment.
  SweepDetections out(static_cast<std::size_t>(config_.segments));
  for (Signal& s : signals_) {
    bool faded = false;
    if (s.fading) {
      // While absent, a signal makes no draws and its power stays frozen, so a drifting one
      // resumes from its last level.
      if (s.absent_sweeps > 0) {
        --s.absent_sweeps;
        continue;
      }
      if (unit(rng_) < kFadeChance) {
        s.absent_sweeps = absence(rng_);
        faded = unit(rng_) < 0.5;  // the node noticed the fade and says so once
        if (!faded) {
          // This silent sweep already counts towards the absence. With 3 drawn, an unannounced
          // fade is silent now and for two more sweeps, while an announced one is reported now and
          // then silent for three.
          --s.absent_sweeps;
          continue;
        }
      }
    }
    if (s.drifting) {
      // The pull stops the random steps from wandering off without limit. At -50 dB with a base of
      // -60 dB it adds -1 dB, giving -51 dB before the random step.
      s.power_db += drift(rng_) + kDriftPull * (s.base_power_db - s.power_db);
    } else {
      // Computed from the base level, not the previous reading, so the jitter cannot add up.
      s.power_db = s.base_power_db + steady_jitter(rng_);
    }
    Detection d;
    // Buckets lie 0.005 MHz apart and the jitter is at most 0.0008 MHz, so neighbours cannot swap
    // order.
    d.freq_mhz = static_cast<double>(s.bucket) / kBucketsPerMhz + freq_jitter(rng_);
    d.power_db = s.power_db;
    d.noise_floor_db = s.noise_floor_db;
    d.bandwidth_khz = s.bandwidth_khz;
    d.hits = hits(rng_);
    d.match_tag = s.match_tag;
    d.faded = faded;
    out[static_cast<std::size_t>(s.segment)].push_back(d);
  }
  return out;
}

}  // namespace quellor::nodesim
