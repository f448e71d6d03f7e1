// Demo seeding: the demo signals, the past snapshots, the live ingest and the change events.
#include "maintenance/demo_seed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "analytics/gone_window.hpp"
#include "analytics/history_snapshots.hpp"
#include "common/clock.hpp"
#include "common/rounding.hpp"
#include "ingest/bands.hpp"
#include "ingest/ingest.hpp"
#include "ingest/ingest_sql.hpp"
#include "storage/signal_database.hpp"

namespace quellor::maintenance {

double DemoRandom::uniform(double a, double b) {
  const double unit = static_cast<double>(gen_() >> 11) * 0x1.0p-53;
  return a + (b - a) * unit;
}

// Both ends are included: for 4 and 9 the span is 6, the remainder 0 to 5 and the result 4 to 9.
// Needs b >= a; with b = a - 1 the span would be 0 and the remainder undefined.
std::int64_t DemoRandom::integer(std::int64_t a, std::int64_t b) {
  const auto span = static_cast<std::uint64_t>(b - a) + 1;
  return a + static_cast<std::int64_t>(gen_() % span);
}

namespace {

using storage::Connection;
using storage::Params;

// One fixed signal, the common source of the past rows, the live payload and the change events.
// Powers are in dB.
struct DemoSignal {
  double freq_mhz;
  double power;
  double prev_power;
  double peak;
  double bandwidth_khz;
  std::int64_t hits;
  const char* match_tag;
  const char* status;
  const char* node;
  // Seconds between the last sighting and now; in the live payload duration_sec then reaches
  // further back, from the last sighting to the first.
  double age_sec;
  double duration_sec;
};

// The size must equal the number of rows: with fewer, the remaining entries would be zeroed and
// their text pointers null. The row order is also the order of the random draws, so adding,
// removing or moving a row changes the values drawn after it.
constexpr std::array<DemoSignal, 21> kDemoSignals = {{
    {14.230, -76.4, -71.2, -61.0, 3.0, 14, "HF_SSB", "PASSED", "rx-north", 680, 240},
    {88.900, -42.1, -44.6, -40.5, 200.0, 64, "DUPLICATE_FM", "ACTIVE", "rx-north", 4, 1800},
    {121.500, -79.2, -73.0, -55.4, 25.0, 9, "AIRBAND_PASS", "PASSED", "rx-north", 920, 95},
    {162.025, -54.2, -51.4, -48.0, 25.0, 41, "AIS_MARITIME", "ACTIVE", "rx-harbor", 12, 620},
    {392.450, -58.9, -56.2, -56.1, 25.0, 29, "TETRA_MATCH", "ACTIVE", "rx-harbor", 8, 900},
    {433.920, -47.5, -51.0, -43.2, 120.0, 82, "ISM_DUPLICATE", "ACTIVE", "rx-north", 2, 1400},
    {446.068, -74.8, -70.5, -53.0, 12.5, 19, "PMR446_WALKBY", "PASSED", "rx-mobile", 540, 180},
    {868.300, -52.0, -50.1, -49.5, 125.0, 37, "LORA_ISM", "ACTIVE", "rx-harbor", 15, 1100},
    {942.600, -49.7, -51.8, -47.0, 200.0, 58, "CELL_DL", "ACTIVE", "rx-mobile", 3, 2400},
    {1030.000, -56.4, -59.2, -52.0, 1000.0, 28, "SSR_INTERR", "ACTIVE", "rx-north", 9, 750},
    {1090.000, -44.8, -48.5, -38.2, 2000.0, 112, "ADSB_AIRCRAFT", "ACTIVE", "rx-north", 1, 410},
    {1090.015, -81.5, -76.0, -41.0, 2000.0, 47, "ADSB_AIRCRAFT", "PASSED", "rx-harbor", 780, 320},
    {1227.600, -77.2, -75.4, -74.5, 2046.0, 21, "GNSS_L2", "ACTIVE", "rx-harbor", 18, 3600},
    {1420.405, -84.0, -79.2, -69.5, 50.0, 8, "L_BAND_DRIFT", "PASSED", "rx-harbor", 1250, 210},
    {1544.200, -64.1, -61.8, -60.2, 40.0, 32, "INMARSAT_MATCH", "ACTIVE", "rx-harbor", 22, 1500},
    {1575.420, -73.0, -73.0, -70.8, 2046.0, 53, "GNSS_L1", "ACTIVE", "rx-mobile", 5, 3600},
    {1626.100, -78.6, -74.1, -51.2, 41.7, 24, "IRIDIUM_PASS", "PASSED", "rx-north", 490, 145},
    {1842.800, -46.2, -48.9, -44.9, 5000.0, 91, "CELL_DL", "ACTIVE", "rx-mobile", 2, 2900},
    {1955.000, -55.8, -57.3, -53.1, 5000.0, 49, "LTE_BAND1", "ACTIVE", "rx-mobile", 11, 2100},
    {2437.000, -41.5, -44.2, -39.0, 20000.0, 124, "WIFI_24G", "ACTIVE", "rx-north", 1, 3200},
    {5180.000, -75.0, -69.4, -49.8, 20000.0, 31, "WIFI_5G_MOBILE", "PASSED", "rx-harbor", 840, 260},
}};

// Hit multiplier base and power shift (dB) of a node in the past stages.
struct NodeProfile {
  // A base of 1 leaves the hits unchanged; the stage weight decides how much of the distance from
  // 1 is applied.
  double hit_base;
  double power_shift;
};

// The names must match the node column of kDemoSignals; a node not listed here gets the last
// profile.
NodeProfile node_profile(const std::string& node) {
  if (node == "rx-north") return {0.62, -3.4};
  if (node == "rx-harbor") return {1.28, 2.9};
  if (node == "rx-mobile") return {0.86, -1.1};
  return {0.8, -1.0};
}

// The weight scales how strongly the node profile acts; at 1.00 it applies in full.
struct PastStage {
  const char* label;
  double offset_sec;  // before now
  double weight;
};
// seed_demo_data pairs these entries with the drawn rows by index.
constexpr std::array<PastStage, 3> kPastStages = {{
    {"Past Run -2h", 7200.0, 0.85},
    {"Past Run -1h", 3600.0, 0.94},
    {"Past Run -20m", 1200.0, 1.00},
}};

// Python's round() to an integer: halves to even.
std::int64_t round_half_even(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

// A snapshot of any kind counts, not only those stored by the seeding.
bool any_snapshot_stored(storage::SignalDatabase& db) {
  return db.with_conn([](Connection& c) {
    return !c.execute("SELECT id FROM history_snapshots LIMIT 1").rows.empty();
  });
}

// One stage's rows, as the snapshot reads signal columns.
std::vector<Json> past_rows(const PastStage& stage, double moment, DemoRandom& rnd) {
  std::vector<Json> rows;
  for (const DemoSignal& s : kDemoSignals) {
    // The oldest stage lacks this one signal, so it first appears in the next stage. The test
    // compares with the exact offset in kPastStages, so the two values must be changed together.
    // The skipped row uses no draws.
    if (stage.offset_sec == 7200.0 && std::string(s.match_tag) == "L_BAND_DRIFT") continue;
    const NodeProfile prof = node_profile(s.node);
    // For rx-north at weight 0.85 the multiplier is 1 + (0.62 - 1) * 0.85 = 0.677 and the power
    // shift -3.4 * 0.85 = -2.89 dB. A signal with 14 hits then gets 9.478, and after the draw of
    // -1 to 1 and the rounding 8, 9 or 10.
    const double multiplier = 1.0 + (prof.hit_base - 1.0) * stage.weight;
    const double power_delta = prof.power_shift * stage.weight;
    const ingest::BandClass band = ingest::classify_band(s.freq_mhz);
    const double p = round_to(s.power + power_delta + rnd.uniform(-0.8, 0.8), 2);
    const double hits_drawn =
        static_cast<double>(s.hits) * multiplier + static_cast<double>(rnd.integer(-1, 1));
    const std::int64_t hits = std::max<std::int64_t>(1, round_half_even(hits_drawn));
    // The previous power is derived from the new one, so the two differ by at most 1.5 dB.
    const double prev = round_to(p - rnd.uniform(-1.5, 1.5), 2);
    // The peak follows only half of the node's power shift.
    const double peak = round_to(s.peak + power_delta * 0.5, 2);
    const double first_seen = moment - s.duration_sec;
    const double last_seen = moment - std::min(s.age_sec, 400.0);
    Json row;
    row["freq_mhz"] = s.freq_mhz;
    row["band"] = band.band;
    row["subband"] = band.subband;
    row["power_db"] = p;
    row["prev_power_db"] = prev;
    row["avg_power_db"] = p;
    row["peak_power_db"] = peak;
    // The minimum lies at least 12 dB below the peak and never above the current power.
    row["min_power_db"] = round_to(std::min(p, peak - 12.0), 2);
    // The signal-to-noise ratio assumes a noise floor of -96 dB, the same figure live_payload
    // reports; change both together.
    row["snr_db"] = round_to(p + 96.0, 2);
    row["bandwidth_khz"] = s.bandwidth_khz;
    row["hits"] = hits;
    row["match_tag"] = s.match_tag;
    row["status"] = s.status;
    row["node_id"] = s.node;
    row["first_seen"] = epoch_to_iso(first_seen);
    row["last_seen"] = epoch_to_iso(last_seen);
    row["first_seen_epoch"] = first_seen;
    row["last_seen_epoch"] = last_seen;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds the payload that is handed to ingest. Unlike the past rows, the powers, hits and ages
// come unchanged from the table; only the minimum power and the position are drawn, with four
// draws per signal.
Json live_payload(double now, DemoRandom& rnd) {
  Json signals = Json::array();
  for (const DemoSignal& s : kDemoSignals) {
    const double last_seen = now - s.age_sec;
    const double first_seen = last_seen - s.duration_sec;
    Json r;
    r["freq_mhz"] = s.freq_mhz;
    r["power_db"] = s.power;
    r["prev_power_db"] = s.prev_power;
    r["peak_power_db"] = s.peak;
    // The draw puts the minimum 8 to 18 dB below the peak, but the current power caps it. With a
    // peak of -61 and a power of -76.4 it falls between -79 and -76.4.
    r["min_power_db"] = round_to(std::min(s.power, s.peak - rnd.uniform(8.0, 18.0)), 2);
    r["noise_floor_db"] = -96.0;
    r["bandwidth_khz"] = s.bandwidth_khz;
    r["hits"] = s.hits;
    r["match_tag"] = s.match_tag;
    r["status"] = s.status;
    r["node_id"] = s.node;
    r["lat"] = round_to(DEMO_BASE_LAT + rnd.uniform(-0.025, 0.025), 6);
    r["lon"] = round_to(DEMO_BASE_LON + rnd.uniform(-0.035, 0.035), 6);
    r["alt"] = round_to(rnd.uniform(2.0, 28.0), 1);
    r["gps_mode"] = "3D";
    r["last_seen"] = epoch_to_iso(last_seen);
    r["first_seen"] = epoch_to_iso(first_seen);
    r["last_seen_epoch"] = last_seen;
    r["first_seen_epoch"] = first_seen;
    signals.push_back(std::move(r));
  }
  return Json{{"signals", std::move(signals)}};
}

// `n` distinct hours of 0..23 in ascending order (a partial shuffle).
std::vector<int> distinct_hours(std::int64_t n, DemoRandom& rnd) {
  // Needs n from 0 to 24; the caller draws 4 to 9.
  std::array<int, 24> hours{};
  for (int h = 0; h < 24; ++h) hours[static_cast<std::size_t>(h)] = h;
  for (std::int64_t i = 0; i < n; ++i) {
    // Picking from position i onward leaves the hours already chosen in place, so none can occur
    // twice.
    const auto j = static_cast<std::size_t>(rnd.integer(i, 23));
    std::swap(hours[static_cast<std::size_t>(i)], hours[j]);
  }
  std::vector<int> out(hours.begin(), hours.begin() + n);
  std::sort(out.begin(), out.end());
  return out;
}

// The change events of the current UTC noon-to-noon window, as insert parameters.
std::vector<Params> change_events(double now, DemoRandom& rnd) {
  const analytics::GoneWindow window = analytics::resolve_noon_to_noon_window("", 0, now);
  const double start = window.start_epoch;
  // Whole hours since the window began: at 14:30 UTC the start is 12:00 and the value 2.
  const auto elapsed_hours = static_cast<std::int64_t>(std::floor((now - start) / 3600.0));
  std::vector<Params> rows;
  for (const DemoSignal& s : kDemoSignals) {
    // Multiplying by 200 numbers the frequencies in steps of 5 kHz, so 14.230 MHz becomes bucket
    // 2846.
    const std::int64_t bucket = round_half_even(s.freq_mhz * 200.0);
    const ingest::BandClass band = ingest::classify_band(s.freq_mhz);
    double p = round_to(s.power - rnd.uniform(-4.0, 4.0), 2);
    const std::int64_t n = rnd.integer(4, 9);
    for (int h : distinct_hours(n, rnd)) {
      double moment = start + h * 3600.0 + rnd.uniform(60.0, 3500.0);
      // Drawn whether or not it is used, so that the draws never depend on the clock.
      const double early = rnd.uniform(30.0, 1800.0);
      // An event that would lie ahead of now is moved to an hour that has already begun. With 2
      // elapsed hours, hour 7 becomes 7 % 3 = 1. Adding 1 also keeps the divisor above zero in the
      // first hour of the window.
      if (moment > now) {
        moment = start + static_cast<double>(h % (elapsed_hours + 1)) * 3600.0 + early;
      }
      double step = round_to(rnd.uniform(-9.5, 9.5), 2);
      // Small steps are widened to 2.4 dB in their own direction, and a step of exactly 0 goes up.
      if (std::fabs(step) < 0.8) step = step < 0 ? -2.4 : 2.4;
      const double next = round_to(std::clamp(p + step, -98.0, -28.0), 2);
      // The change is taken after clamping, so it matches the stored powers and not the drawn
      // step. At a limit it can shrink to nothing: from -98 a step of -5 stays at -98 and the
      // event is dropped.
      const double delta = round_to(next - p, 2);
      if (std::fabs(delta) < 0.05) continue;
      // The values are bound by position, so their order must match the columns of
      // kInsertChangeEvent.
      rows.push_back(Params{s.node, s.freq_mhz, bucket, band.band, band.subband, s.match_tag, p,
                            next, delta, round_to(std::fabs(delta), 2), s.hits,
                            epoch_to_iso(moment), moment});
      // Each stored event of a signal starts from the power at which the one before it ended.
      p = next;
    }
  }
  return rows;
}

}  // namespace

// One generator serves all parts in a fixed order: past rows, live payload, change events.
// Swapping them or adding a draw changes everything drawn later. The time is read once, so all
// parts refer to the same now.
Json seed_demo_data(storage::SignalDatabase& db) {
  DemoRandom rnd;
  const double now = now_epoch();

  // The past rows are drawn even when they are not stored, so that the later draws are the
  // same on every seeding.
  std::vector<std::vector<Json>> stages;
  for (const PastStage& stage : kPastStages) {
    stages.push_back(past_rows(stage, now - stage.offset_sec, rnd));
  }
  std::int64_t snapshots = 0;
  // A database that already holds a snapshot gets no past ones, while the live signals and change
  // events are still written on each run.
  if (!any_snapshot_stored(db)) {
    for (std::size_t i = 0; i < kPastStages.size(); ++i) {
      const Json stored = analytics::store_history_snapshot(
          db, kPastStages[i].label, "DEMO_PAST", DEFAULT_ACTIVE_WINDOW_SEC,
          now - kPastStages[i].offset_sec, &stages[i]);
      if (stored.value("ok", false)) ++snapshots;
    }
  }

  const ingest::IngestResult ingested = ingest::ingest(db, live_payload(now, rnd));

  const std::vector<Params> events = change_events(now, rnd);
  // All events go into one transaction, so a failed insert leaves none of them stored.
  db.write_txn([&](Connection& c) { c.execute_many(ingest::sql::kInsertChangeEvent, events); });
  // These rows are inserted directly and not through ingest, so the version is raised here for
  // them.
  if (!events.empty()) db.bump_db_version();

  // The ingest result is the base of the answer and also supplies the "processed" count that the
  // task summary reads.
  Json out = ingested.to_json();
  out["past_snapshots_created"] = snapshots;
  out["change_events_seeded"] = static_cast<std::int64_t>(events.size());
  return out;
}

void register_seed_task(ServerTaskManager& mgr, std::shared_ptr<storage::SignalDatabase> db) {
  mgr.register_task("SEED_DEMO", [db](const Json&) {
    TaskOutcome out;
    out.result = seed_demo_data(*db);
    out.summary = fmt::format("Seeded {} signals + {} past snapshots",
                              out.result["processed"].get<std::int64_t>(),
                              out.result["past_snapshots_created"].get<std::int64_t>());
    out.event = TaskEvent{"seed_demo", out.result, true};
    return out;
  });
}

}  // namespace quellor::maintenance
