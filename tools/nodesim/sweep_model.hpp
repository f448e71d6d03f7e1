// The signal population of one simulated node and what the node hears in each sweep.
//
// The node's frequency range is cut into one segment per flush. A segment's signals sit on
// distinct 5 kHz buckets and keep clear of the segment's first kGuardMhz, so every flush starts
// more than 2 MHz above the previous flush's highest frequency: a server that recognises sweeps
// by frequency wrap sees one sweep per pass over the range, however the signals are spread.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace quellor::nodesim {

inline constexpr double kGuardMhz = 2.5;

struct ModelConfig {
  double freq_start_mhz = 400.0;
  double freq_stop_mhz = 500.0;
  int signals = 400;
  int segments = 4;  // one per flush
  double fading_share = 0.2;
  double drift_share = 0.3;
};

// How many signals fit into the range with distinct buckets (0 when a segment is narrower
// than the guard).
std::int64_t signal_capacity(double freq_start_mhz, double freq_stop_mhz, int segments);

// One detection as the node reports it.
struct Detection {
  double freq_mhz = 0.0;
  double power_db = 0.0;
  double noise_floor_db = 0.0;
  double bandwidth_khz = 0.0;
  int hits = 1;
  std::string_view match_tag;
  bool faded = false;  // reported with status FADED: the node saw it go this sweep
};

// The detections of one sweep, one list per segment, each in ascending frequency.
using SweepDetections = std::vector<std::vector<Detection>>;

class SweepModel {
 public:
  // Places config.signals signals (it must not exceed signal_capacity) using `seed`; the same
  // config and seed give the same population and the same sweeps.
  SweepModel(const ModelConfig& config, std::uint64_t seed);

  // Advances the population by one sweep and returns what the node hears in it.
  // Steady signals keep their power within +-0.02 dB; drifting ones wander by about 0.5 dB per
  // sweep around their base level; fading ones drop out for 1 to 6 sweeps now and then
  // (reported once with the FADED status in half of the cases) and come back.
  SweepDetections next_sweep();

  std::size_t size() const { return signals_.size(); }

 private:
  struct Signal {
    std::int64_t bucket = 0;
    int segment = 0;
    double base_power_db = 0.0;
    double power_db = 0.0;
    double noise_floor_db = 0.0;
    double bandwidth_khz = 0.0;
    std::string_view match_tag;
    bool drifting = false;
    bool fading = false;
    int absent_sweeps = 0;  // sweeps still to stay silent
  };

  ModelConfig config_;
  std::mt19937_64 rng_;
  std::vector<Signal> signals_;  // ascending frequency
};

}  // namespace quellor::nodesim
