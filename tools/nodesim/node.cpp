/*
 * Derives each simulated node from the run's seed and plays its sweeps against the server.
 * run_node() draws a sweep from the node's own model, has plan_flushes() cut it into batches, then
 * waits for each batch's due time, builds the body, posts it and records the outcome. The client
 * and model are local to the call, so nodes share just the options, the stop flag and the
 * statistics. Steady time paces the loop and system time stamps the data, so a clock adjustment
 * cannot disturb the pacing.
 */
#include "nodesim/node.hpp"

#include <algorithm>
#include <random>
#include <thread>

#include "nodesim/gzip.hpp"
#include "nodesim/http_client.hpp"
#include "nodesim/payload.hpp"

namespace quellor::nodesim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPositionSpreadDeg = 0.05;
// Longest single sleep, and so roughly the longest delay before a waiting node notices `stop`.
constexpr auto kSleepSlice = std::chrono::milliseconds(100);
// Pause after a failed exchange, so a node facing a stopped or refusing server does not spin.
constexpr auto kFailurePause = std::chrono::milliseconds(200);

double wall_clock_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sleeps until `until`; false when `stop` is set or `deadline` comes first.
bool sleep_until(Clock::time_point until, const std::atomic<bool>& stop,
                 Clock::time_point deadline) {
  // Stop and deadline are tested before `until`, so a flush due exactly at the deadline is not
  // sent.
  for (;;) {
    if (stop.load()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>({until - now, deadline - now, kSleepSlice}));
  }
}

std::vector<std::string> request_headers(const SimOptions& o) {
  std::vector<std::string> h;
  if (o.gzip) h.push_back("Content-Encoding: gzip");
  if (!o.api_key.empty()) h.push_back("X-API-Key: " + o.api_key);
  if (!o.login_password.empty()) h.push_back("X-Login-Password: " + o.login_password);
  return h;
}

}  // namespace

FlushHeader flush_header(const NodeIdentity& node, std::int64_t pass) {
  FlushHeader h;
  h.node_id = node.node_id;
  h.lat = node.lat;
  h.lon = node.lon;
  h.alt = node.alt;
  h.clock_offset_sec = node.clock_offset_sec;
  h.pass = pass;
  return h;
}

NodeIdentity make_node_identity(const SimOptions& o, int index) {
  // seed_seq keeps 32 bits of each value, so the 64-bit seed goes in as two halves.
  std::seed_seq seq{static_cast<std::uint32_t>(o.seed), static_cast<std::uint32_t>(o.seed >> 32),
                    static_cast<std::uint32_t>(index)};
  std::mt19937_64 rng(seq);
  std::uniform_real_distribution<double> spread(-kPositionSpreadDeg, kPositionSpreadDeg);
  std::uniform_real_distribution<double> alt(0.0, 60.0);
  std::uniform_real_distribution<double> offset(-o.max_clock_offset_sec, o.max_clock_offset_sec);
  NodeIdentity n;
  n.node_id = o.node_prefix + "-" + std::to_string(index + 1);
  // The order of the draws is part of the result: moving or adding one changes the nodes that a
  // given seed produces. With a zero maximum offset no offset is drawn, so model_seed differs too.
  n.lat = o.lat + spread(rng);
  n.lon = o.lon + spread(rng);
  n.alt = alt(rng);
  n.clock_offset_sec = o.max_clock_offset_sec > 0.0 ? offset(rng) : 0.0;
  n.model_seed = rng();
  return n;
}

ModelConfig model_config(const SimOptions& o) {
  ModelConfig c;
  c.freq_start_mhz = o.freq_start_mhz;
  c.freq_stop_mhz = o.freq_stop_mhz;
  c.signals = o.signals_per_node();
  c.segments = o.flushes;
  c.fading_share = o.fading_share;
  c.drift_share = o.drift_share;
  return c;
}

// The result points into `sweep`, which must outlive it as well. Segments of 3, 0, 2 and 0
// detections give two flushes, the second marked complete.
std::vector<Flush> plan_flushes(const SweepDetections& sweep, const std::vector<Detection>& empty) {
  std::vector<Flush> flushes;
  for (const auto& segment : sweep) {
    if (!segment.empty()) flushes.push_back(Flush{&segment, false});
  }
  if (flushes.empty()) flushes.push_back(Flush{&empty, false});
  flushes.back().sweep_complete = true;
  return flushes;
}

std::int64_t clock_first_pass() {
  // At ten numbers per second, a run started an hour later begins 36,000 higher. A clock set
  // before 2025 gives 1.
  constexpr double kStart2025 = 1735689600.0;
  return std::max<std::int64_t>(1,
                                static_cast<std::int64_t>((wall_clock_epoch() - kStart2025) * 10));
}

void run_node(const SimOptions& o, const NodeIdentity& node, std::int64_t first_pass,
              RunStats& stats, const std::atomic<bool>& stop, Clock::time_point deadline) {
  HttpClient client(o.url, o.timeout_sec);
  const std::vector<std::string> headers = request_headers(o);
  SweepModel model(model_config(o), node.model_seed);
  const std::vector<Detection> nothing;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(o.sweep_period_sec));

  std::int64_t pass = first_pass;
  for (std::int64_t done = 0; o.sweeps == 0 || done < o.sweeps; ++done, ++pass) {
    if (stop.load() || Clock::now() >= deadline) return;
    const auto sweep_start = Clock::now();
    const SweepDetections sweep = model.next_sweep();
    const std::vector<Flush> flushes = plan_flushes(sweep, nothing);
    for (std::size_t i = 0; i < flushes.size(); ++i) {
      if (!o.fast) {
        // Flushes fall due at the end of their share of the period: four in 5 s go out at 1.25,
        // 2.5, 3.75 and 5 s. After a slow exchange an overdue flush goes out at once.
        const auto due =
            sweep_start + period * static_cast<long>(i + 1) / static_cast<long>(flushes.size());
        if (!sleep_until(due, stop, deadline)) return;
      } else if (stop.load() || Clock::now() >= deadline) {
        return;
      }
      FlushHeader h = flush_header(node, pass);
      h.mode = o.sweep_mode;
      h.sweep_complete = flushes[i].sweep_complete;
      // The capture time is put on the node's clock, which runs behind by the offset. Adding the
      // reported client_clock_offset_sec gives server time again.
      std::string body =
          build_payload(h, wall_clock_epoch() - node.clock_offset_sec, *flushes[i].detections);
      // Compression comes before record(), so the statistics count the bytes of the body as sent.
      if (o.gzip) body = gzip_compress(body);
      const HttpResponse r = client.post("/api/ingest", body, headers);
      std::string error;
      if (!r.error.empty()) {
        error = r.error;
      } else if (r.status != 200) {
        error = "HTTP " + std::to_string(r.status) + ": " + r.body.substr(0, 200);
      }
      stats.record(error.empty(), static_cast<std::int64_t>(flushes[i].detections->size()),
                   static_cast<std::int64_t>(body.size()), r.seconds, error);
      // A failed flush is not sent again; after the pause the loop goes on with the next one.
      if (!error.empty() && !sleep_until(Clock::now() + kFailurePause, stop, deadline)) return;
    }
  }
}

}  // namespace quellor::nodesim
