// Normalization of one detection record: frequency units, field aliases and defaults, texts and
// their limits, status words, position defaults and the clock-corrected times.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ingest/normalize.hpp"
#include "server/constants.hpp"

namespace quellor::ingest {
namespace {

// The same instant as kNowIso. The expected times further down are counted from it, so the two
// must change together.
constexpr double kNow = 1700000000.0;
const std::string kNowIso = "2023-11-14T22:13:20Z";

// The node is kept as a pointer, so it must outlive the returned defaults. No node_id is set here,
// which leaves the one that RecordDefaults starts with.
RecordDefaults defaults(double offset = 0.0, const Json* node = nullptr) {
  RecordDefaults d;
  d.now_iso = kNowIso;
  d.now_ep = kNow;
  d.node = node;
  d.clock_offset_sec = offset;
  return d;
}

// Normalizes `json` (a record without frequency gets 433.92 MHz added).
NormalizedRecord norm(const std::string& json, const RecordDefaults& d = defaults()) {
  Json raw = Json::parse(json);
  // Only the key freq_mhz is looked for, so a record that names its frequency differently would
  // get this one as well.
  if (!raw.contains("freq_mhz")) raw["freq_mhz"] = 433.92;
  auto rec = normalize_record(raw, d);
  // ASSERT_TRUE cannot be used in a function that returns a value. The check therefore only
  // records the failure, and an empty record is returned so that the caller can go on without
  // dereferencing nothing.
  EXPECT_TRUE(rec) << json;
  return rec.value_or(NormalizedRecord{});
}

TEST(IngestNormalizeTest, MinimalRecordGetsEveryDefault) {
  auto rec =
      normalize_record(Json::parse(R"({"freq": "433.92 MHz", "power": "-61 dBm"})"), defaults());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->freq_mhz, 433.92);
  EXPECT_EQ(rec->freq_bucket, 86784);
  EXPECT_EQ(rec->band, "1-1000 MHz");
  EXPECT_EQ(rec->subband, "300-500 MHz");
  EXPECT_EQ(rec->power_db, -61.0);
  // With no history in the record, the previous, peak and minimum powers all start from the
  // current one.
  EXPECT_EQ(rec->prev_power_db, -61.0);
  EXPECT_EQ(rec->peak_power_db, -61.0);
  EXPECT_EQ(rec->min_power_db, -61.0);
  EXPECT_EQ(rec->noise_floor_db, -95.0);
  // Power minus noise floor: -61 - (-95) = 34.
  EXPECT_EQ(rec->snr_db, 34.0);
  EXPECT_EQ(rec->bandwidth_khz, 25.0);
  EXPECT_EQ(rec->hits, 1);
  EXPECT_EQ(rec->match_tag, "NEW");
  EXPECT_EQ(rec->match_ref, "");
  EXPECT_EQ(rec->match_sim, 0.0);
  EXPECT_EQ(rec->signal_type, "");
  EXPECT_EQ(rec->rf_diag, "");
  EXPECT_EQ(rec->signature_hash, "");
  EXPECT_EQ(rec->status, "ACTIVE");
  EXPECT_EQ(rec->node_id, "node-1");
  // A missing position stays empty instead of becoming 0, which would be a real place, while a
  // missing altitude does become 0.
  EXPECT_EQ(rec->lat, std::nullopt);
  EXPECT_EQ(rec->lon, std::nullopt);
  EXPECT_EQ(rec->alt, 0.0);
  EXPECT_EQ(rec->gps_mode, "3D");
  EXPECT_EQ(rec->last_seen, kNowIso);
  EXPECT_EQ(rec->last_seen_epoch, kNow);
  EXPECT_EQ(rec->first_seen, kNowIso);
  EXPECT_EQ(rec->first_seen_epoch, kNow);
  EXPECT_EQ(rec->last_pass, 0);
  EXPECT_EQ(rec->faded_pass, 0);
  EXPECT_EQ(rec->missed_passes, 0);
}

TEST(IngestNormalizeTest, Frequency) {
  struct Case {
    const char* json;
    std::optional<double> mhz;  // nullopt: the record is invalid
    const char* subband;
  };
  // Values above 100000 are taken as Hz and divided by a million, and the result is rounded to six
  // decimals. An unreadable or null freq_mhz lets the Hz names have their turn, but a readable 0
  // or negative value ends the search and makes the record invalid.
  const Case cases[] = {
      {R"({"frequency": 2437000000})", 2437.0, "2000-3000 MHz"},
      {R"({"frequency": 2437})", 2437.0, "2000-3000 MHz"},
      {R"({"frequency_hz": 100000})", 100000.0, ">6000 MHz"},  // up to 100000 means MHz
      {R"({"frequency_hz": 100001})", 0.100001, "<1 MHz"},
      {R"({"freq_mhz": null, "frequency_hz": 5.0e8})", 500.0, "500-1000 MHz"},
      {R"({"freq_mhz": "abc", "freq_hz": "433920000"})", 433.92, "300-500 MHz"},
      {R"({"frequency_mhz": "2.4e3", "freq_mhz": "x"})", std::nullopt, ""},  // first alias wins
      {R"({"frequency_mhz": "2.4e3"})", 2400.0, "2000-3000 MHz"},
      {R"({"freq_mhz": 433.9212345678})", 433.921235, "300-500 MHz"},
      {R"({"freq_mhz": 0})", std::nullopt, ""},
      {R"({"freq_mhz": 0, "freq_hz": 433920000})", std::nullopt, ""},  // 0 is a number
      {R"({"freq_mhz": -5})", std::nullopt, ""},
      {R"({"freq_mhz": "abc"})", std::nullopt, ""},
      {R"({"freq_hz": null})", std::nullopt, ""},
      {R"({"power_db": -50})", std::nullopt, ""},
      {R"({"freq_mhz": 1e17})", std::nullopt, ""},  // its bucket fits no row
      {"[433.92]", std::nullopt, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    // normalize_record is called directly because norm would add a frequency and hide the rows
    // that lack one.
    auto rec = normalize_record(Json::parse(tc.json), defaults());
    // Ending the test on a mismatch keeps the dereference of the expected frequency below valid.
    ASSERT_EQ(rec.has_value(), tc.mhz.has_value());
    if (!rec) continue;
    EXPECT_EQ(rec->freq_mhz, *tc.mhz);
    EXPECT_EQ(rec->subband, tc.subband);
  }
  // The bucket comes from the unrounded frequency.
  const NormalizedRecord r = norm(R"({"freq_mhz": 100.0174999999})");
  EXPECT_EQ(r.freq_mhz, 100.0175);
  EXPECT_EQ(r.freq_bucket, 20003);  // the rounded value would give 20004
}

TEST(IngestNormalizeTest, Powers) {
  struct Case {
    const char* json;
    double power, prev, peak, min, noise, snr, bw;
  };
  // The peak is never below the power and the minimum never above it, so a peak of -65 beside a
  // power of -60 becomes -60. The signal-to-noise ratio comes from the unrounded values: -70.456 +
  // 100.004 = 29.548 gives 29.55, where the rounded ones would give 29.54. A null power_db still
  // counts as present, so the default of -85 is used and power is not consulted.
  const Case cases[] = {
      {"{}", -85, -85, -85, -85, -95, 10, 25},
      {R"({"rssi_db": -70.456, "noise_db": -100.004})", -70.46, -70.46, -70.46, -70.46, -100.0,
       29.55, 25},
      {R"({"power_db": -60, "peak_power_db": -65, "min_power_db": -55})", -60, -60, -60, -60, -95,
       35, 25},
      {R"({"power": -60, "max_db": -50, "min_db": -70, "previous_power_db": -58,
           "snr_db": "12.345", "bw_khz": "12.5kHz", "noise_floor_db": "-90 dB"})",
       -60, -58, -50, -70, -90, 12.35, 12.5},
      {R"({"dbm": -40, "peak_db": -30, "prev_power_db": null, "bandwidth_khz": null})", -40, -40,
       -30, -40, -95, 55, 25},
      {R"({"power_db": null, "power": -50})", -85, -85, -85, -85, -95, 10, 25},
      {R"({"dbm": "abc"})", -85, -85, -85, -85, -95, 10, 25},
      {R"({"avg_db": 2.675})", 2.67, 2.67, 2.67, 2.67, -95, 97.67, 25},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const NormalizedRecord r = norm(tc.json);
    // Exact equality is intended: each result must be the double nearest to its two-decimal value.
    EXPECT_EQ(r.power_db, tc.power);
    EXPECT_EQ(r.prev_power_db, tc.prev);
    EXPECT_EQ(r.peak_power_db, tc.peak);
    EXPECT_EQ(r.min_power_db, tc.min);
    EXPECT_EQ(r.noise_floor_db, tc.noise);
    EXPECT_EQ(r.snr_db, tc.snr);
    EXPECT_EQ(r.bandwidth_khz, tc.bw);
  }
}

TEST(IngestNormalizeTest, CountsAndPasses) {
  struct Case {
    const char* json;
    std::int64_t hits, last_pass, faded_pass, missed;
  };
  // Hits are at least 1 and pass numbers at least 0. Halves round to even, so 2.5 becomes 2 and
  // 3.5 becomes 4, and huge values are held at MAX_SAFE_BIGINT before they can overflow an
  // integer. A last_pass that is present but null gives 0 and keeps pass from being read.
  const Case cases[] = {
      {R"({"hits": 0})", 1, 0, 0, 0},
      {R"({"hits": -5})", 1, 0, 0, 0},
      {R"({"hits": "2.5"})", 2, 0, 0, 0},
      {R"({"hits": 3.5})", 4, 0, 0, 0},
      {R"({"hits": 1e30})", MAX_SAFE_BIGINT, 0, 0, 0},
      {R"({"hits": "many"})", 1, 0, 0, 0},
      {R"({"pass": 4})", 1, 4, 0, 0},
      {R"({"sweep_id": "5"})", 1, 5, 0, 0},
      {R"({"first_pass": 6})", 1, 6, 0, 0},
      {R"({"last_pass": null, "pass": 4})", 1, 0, 0, 0},
      {R"({"last_pass": -3, "faded_pass": -1, "missed_passes": -2})", 1, 0, 0, 0},
      {R"({"last_pass": 9, "faded_pass": 7, "missed_passes": 2})", 1, 9, 7, 2},
      {R"({"last_pass": 1e300})", 1, MAX_SAFE_BIGINT, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const NormalizedRecord r = norm(tc.json);
    EXPECT_EQ(r.hits, tc.hits);
    EXPECT_EQ(r.last_pass, tc.last_pass);
    EXPECT_EQ(r.faded_pass, tc.faded_pass);
    EXPECT_EQ(r.missed_passes, tc.missed);
  }
}

TEST(IngestNormalizeTest, TextFields) {
  struct Case {
    const char* json;
    const char* tag;
    const char* ref;
    const char* type;
    const char* rf;
    const char* sig;
  };
  // A tag that names a real match is copied to an absent signal type; placeholder words such as
  // PRIMARY, No Match and -- are not. Null, 0 and objects give the default tag, but a tag of
  // spaces only is trimmed to nothing and stays empty. The signature is borrowed from match_ref
  // only when no signature key is sent, so a null signature_hash leaves it empty. A missing or
  // empty rf_diag is assembled from the spur flag, stability and motion, skipping the empty ones.
  const Case cases[] = {
      {"{}", "NEW", "", "", "", ""},
      {R"({"match_tag": "AIS_MARITIME"})", "AIS_MARITIME", "", "AIS_MARITIME", "", ""},
      {R"({"match_tag": "PRIMARY"})", "PRIMARY", "", "", "", ""},
      {R"({"match_tag": " No Match "})", "No Match", "", "", "", ""},
      {R"({"tag": "DUPLICATE/HARMONIC"})", "DUPLICATE/HARMONIC", "", "", "", ""},
      {R"({"match": "--"})", "--", "", "", "", ""},
      {R"({"match_tag": "Pending IQ", "signal_type": " FM "})", "Pending IQ", "", "FM", "", ""},
      {R"({"match_tag": "AIS", "band_hint": "LoRa"})", "AIS", "", "LoRa", "", ""},
      {R"({"match_tag": null, "tag": "Y"})", "NEW", "", "", "", ""},
      {R"({"match_tag": 0})", "NEW", "", "", "", ""},
      {R"({"match_tag": 42})", "42", "", "42", "", ""},
      {R"({"match_tag": 433.5})", "433.5", "", "433.5", "", ""},
      {R"({"match_tag": true})", "true", "", "true", "", ""},
      {R"({"match_tag": {"a": 1}})", "NEW", "", "", "", ""},  // an object is no text
      {R"({"match_tag": "   "})", "", "", "", "", ""},
      {R"({"is_spur": true, "stability": "STABLE", "motion": "MOVING"})", "NEW", "", "",
       "SPUR | STABLE | MOVING", ""},
      {R"({"is_spur": 0, "stability": "STABLE", "motion": ""})", "NEW", "", "", "STABLE", ""},
      {R"({"is_spur": 1, "motion": 2})", "NEW", "", "", "SPUR | 2", ""},
      {R"({"rf_diag": " given ", "is_spur": true})", "NEW", "", "", "given", ""},
      {R"({"rf_diag": "", "is_spur": "yes"})", "NEW", "", "", "SPUR", ""},
      {R"({"match_ref": " ref-1 "})", "NEW", "ref-1", "", "", "ref-1"},
      {R"({"match_ref": "r", "signature": 12345})", "NEW", "r", "", "", "12345"},
      {R"({"match_ref": "r", "signature_hash": null})", "NEW", "r", "", "", ""},
      {R"({"match_ref": false})", "NEW", "", "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const NormalizedRecord r = norm(tc.json);
    EXPECT_EQ(r.match_tag, tc.tag);
    EXPECT_EQ(r.match_ref, tc.ref);
    EXPECT_EQ(r.signal_type, tc.type);
    EXPECT_EQ(r.rf_diag, tc.rf);
    EXPECT_EQ(r.signature_hash, tc.sig);
  }
}

// Limits count code points: a cut never splits a multi-byte character.
TEST(IngestNormalizeTest, TextLimitsCountCharacters) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string emoji = "\xF0\x9F\x93\xA1";  // 4 bytes
  // Most of these texts are just over their limits. match_ref has 249 letters and two emoji, 251
  // characters in all, so a limit of 250 keeps one whole emoji; a cut at 250 bytes would leave
  // only its first byte. rf_diag sits exactly at 250 and must come back unchanged.
  Json raw = {{"freq_mhz", 433.92},
              {"match_tag", repeat(e_acute, 130)},
              {"match_ref", repeat("r", 249) + emoji + emoji},
              {"signal_type", repeat(emoji, 121)},
              {"rf_diag", repeat("x", 250)},
              {"signature_hash", repeat("s", 119) + e_acute + "tail"}};
  auto rec = normalize_record(raw, defaults());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->match_tag, repeat(e_acute, 120));
  EXPECT_EQ(rec->match_ref, repeat("r", 249) + emoji);
  EXPECT_EQ(rec->signal_type, repeat(emoji, 120));
  EXPECT_EQ(rec->rf_diag, repeat("x", 250));
  // The two-byte character is number 120, the last one that fits, so it stays whole and the tail
  // is dropped.
  EXPECT_EQ(rec->signature_hash, repeat("s", 119) + e_acute);

  // A signature taken from the reference is cut to the signature's limit.
  raw = {{"freq_mhz", 433.92}, {"match_ref", repeat(e_acute, 200)}};
  rec = normalize_record(raw, defaults());
  ASSERT_TRUE(rec);
  // 200 characters take 400 bytes, yet the reference passes uncut because its limit of 250 counts
  // characters.
  EXPECT_EQ(rec->match_ref, repeat(e_acute, 200));
  EXPECT_EQ(rec->signature_hash, repeat(e_acute, 120));
  // A signal type copied from a long tag is cut to the tag's limit.
  raw = {{"freq_mhz", 433.92}, {"match_tag", repeat("T", 300)}};
  rec = normalize_record(raw, defaults());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->signal_type, repeat("T", 120));
}

TEST(IngestNormalizeTest, StatusAndNode) {
  struct Case {
    const char* json;
    const char* status;
    const char* node_id;
  };
  // The status is trimmed and put in capitals. Missed passes turn ACTIVE into INACTIVE but leave a
  // word that already means faded, so LOST stays LOST. For the id, node_id comes before
  // receiver_id and that before node; a number is taken as text, and an object falls through to
  // the batch's id.
  const Case cases[] = {
      {R"({"status": "lost"})", "LOST", "rx-batch"},
      {R"({"status": " passed "})", "PASSED", "rx-batch"},
      {R"({"status": "active", "missed_passes": 2})", "INACTIVE", "rx-batch"},
      {R"({"missed_passes": 1})", "INACTIVE", "rx-batch"},
      {R"({"status": "lost", "missed_passes": 2})", "LOST", "rx-batch"},
      {R"({"status": "", "missed_passes": 0})", "ACTIVE", "rx-batch"},
      {R"({"node_id": " rx-9 "})", "ACTIVE", "rx-9"},
      {R"({"receiver_id": "r2", "node": "n3"})", "ACTIVE", "r2"},
      {R"({"node": "n3"})", "ACTIVE", "n3"},
      {R"({"node_id": 7})", "ACTIVE", "7"},
      {R"({"node_id": "", "receiver_id": "r2"})", "ACTIVE", "r2"},  // an empty id passes on
      {R"({"node": {"id": "x"}})", "ACTIVE", "rx-batch"},
  };
  RecordDefaults d = defaults();
  // Differs from the built-in "node-1", so a row shows that the batch's id was really used.
  d.node_id = "rx-batch";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const NormalizedRecord r = norm(tc.json, d);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.node_id, tc.node_id);
  }
}

TEST(IngestNormalizeTest, PositionFallsBackToGpsThenNode) {
  // The node mixes short and long key names and sends one coordinate as text, so it must be read
  // with the same leniency as a record.
  const Json node = Json::parse(R"({"lat": 1.0, "longitude": "2.0", "altitude": 3.0,
                                    "gps_mode": "2D"})");
  struct Case {
    const char* json;
    std::optional<double> lat, lon;
    double alt;
    const char* mode;
  };
  // Each field falls back on its own, from the record to its gps object and then to the node, so a
  // latitude from gps can be joined with the node's longitude. A field that is present but null or
  // unreadable ends the search: the latitude stays empty and the altitude becomes 0, even though
  // the node has both. In the same way an empty gps_mode gives 3D, not the node's 2D.
  const Case cases[] = {
      {"{}", 1.0, 2.0, 3.0, "2D"},
      {R"({"lat": 52.1})", 52.1, 2.0, 3.0, "2D"},
      {R"({"latitude": "52.5", "lon": 5.25, "alt": 10, "mode": " FIX "})", 52.5, 5.25, 10.0, "FIX"},
      {R"({"gps": {"lat": 10, "longitude": 20, "mode": "3D-FIX"}})", 10.0, 20.0, 3.0, "3D-FIX"},
      {R"({"gps": {"lat": 10}, "lat": 11})", 11.0, 2.0, 3.0, "2D"},
      {R"({"gps": "52.1,5.2"})", 1.0, 2.0, 3.0, "2D"},  // only a gps object counts
      {R"({"lat": null, "gps": {"lat": 10}})", std::nullopt, 2.0, 3.0, "2D"},
      {R"({"lat": "north", "alt": "high"})", std::nullopt, 2.0, 0.0, "2D"},
      {R"({"gps_mode": ""})", 1.0, 2.0, 3.0, "3D"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const NormalizedRecord r = norm(tc.json, defaults(0.0, &node));
    EXPECT_EQ(r.lat, tc.lat);
    EXPECT_EQ(r.lon, tc.lon);
    EXPECT_EQ(r.alt, tc.alt);
    EXPECT_EQ(r.gps_mode, tc.mode);
  }
  // Without a node nothing is left to fall back on, so the coordinates stay empty and the mode
  // takes its default.
  const NormalizedRecord bare = norm(R"({"gps": {"mode": ""}})");
  EXPECT_EQ(bare.lat, std::nullopt);
  EXPECT_EQ(bare.alt, 0.0);
  EXPECT_EQ(bare.gps_mode, "3D");
}

TEST(IngestNormalizeTest, TimesAreReadAndPutOnOurClock) {
  struct Case {
    const char* json;
    // Seconds added to the sender's times to put them on our clock; a record's own usable offset
    // takes precedence.
    double batch_offset;
    double last_ep;
    // Whole seconds only, while the epoch beside it keeps its fraction: 1699999990.5 is written as
    // 22:13:10.
    const char* last_iso;
    double first_ep;
    const char* first_iso;
  };
  const char* now = "2023-11-14T22:13:20Z";
  // The offset is added before the range check: 1700000000 + 60 is exactly 60 s ahead and stands,
  // while 1700000061 is 61 s ahead and is replaced by our time. A first_seen text gets neither
  // offset nor range check, so 2010 is kept. A first_seen_epoch gets both: 1699990000 + 20 becomes
  // 19:27:00, and 2010 is replaced. Where last seen is 22:00, a first seen of 22:10 is pulled back
  // to 22:00.
  const Case cases[] = {
      {"{}", 0, kNow, now, kNow, now},
      // Milliseconds; the fraction stays in the epoch.
      {R"({"captured_epoch": 1699999990500})", 0, 1699999990.5, "2023-11-14T22:13:10Z",
       1699999990.5, "2023-11-14T22:13:10Z"},
      {R"({"last_seen_epoch": "1699999900"})", 0, 1699999900, "2023-11-14T22:11:40Z", 1699999900,
       "2023-11-14T22:11:40Z"},
      // The record's offset, else the batch's; beyond a day it is ignored.
      {R"({"captured_epoch": 1699999900, "client_clock_offset_sec": 30})", 0, 1699999930,
       "2023-11-14T22:12:10Z", 1699999930, "2023-11-14T22:12:10Z"},
      {R"({"captured_epoch": 1699999900})", 20, 1699999920, "2023-11-14T22:12:00Z", 1699999920,
       "2023-11-14T22:12:00Z"},
      {R"({"captured_epoch": 1699999900, "client_clock_offset_sec": null})", 20, 1699999920,
       "2023-11-14T22:12:00Z", 1699999920, "2023-11-14T22:12:00Z"},
      {R"({"captured_epoch": 1699999900, "client_clock_offset_sec": 90000})", 20, 1699999900,
       "2023-11-14T22:11:40Z", 1699999900, "2023-11-14T22:11:40Z"},
      {R"({"captured_epoch": 1699999900})", -90000, 1699999900, "2023-11-14T22:11:40Z", 1699999900,
       "2023-11-14T22:11:40Z"},
      // Before 2020 or more than 60 s ahead: our time.
      {R"({"captured_at": "2019-12-31T23:59:59Z"})", 0, kNow, now, kNow, now},
      {R"({"captured_epoch": 1700000061})", 0, kNow, now, kNow, now},
      {R"({"captured_epoch": 1700000000, "client_clock_offset_sec": 60})", 0, 1700000060,
       "2023-11-14T22:14:20Z", 1700000060, "2023-11-14T22:14:20Z"},
      // Capture texts; an unreadable one still takes the offset.
      {R"({"last_seen": "2023-11-14T22:00:00Z"})", 0, 1699999200, "2023-11-14T22:00:00Z",
       1699999200, "2023-11-14T22:00:00Z"},
      {R"({"captured_epoch": "abc", "timestamp": 1699999200000})", 0, 1699999200,
       "2023-11-14T22:00:00Z", 1699999200, "2023-11-14T22:00:00Z"},
      {R"({"captured_at": "soon", "client_clock_offset_sec": -30})", 0, 1699999970,
       "2023-11-14T22:12:50Z", 1699999970, "2023-11-14T22:12:50Z"},
      {R"({"captured_at": "", "client_clock_offset_sec": -30})", 0, kNow, now, kNow, now},
      {R"({"captured_at": null, "last_seen": "2023-11-14T22:00:00Z"})", 0, kNow, now, kNow, now},
      {R"({"captured_epoch": 5})", 0, kNow, now, kNow, now},
      // An absurd epoch is still an epoch: far in the future, so our time.
      {R"({"captured_epoch": 1e300, "captured_at": "2023-11-14T22:00:00Z"})", 0, kNow, now, kNow,
       now},
      // First seen: as sent, never later than last seen.
      {R"({"first_seen": "2023-11-14T21:00:00Z"})", 30, kNow, now, 1699995600,
       "2023-11-14T21:00:00Z"},
      {R"({"first_seen": "2010-01-01T00:00:00Z"})", 0, kNow, now, 1262304000,
       "2010-01-01T00:00:00Z"},
      {R"({"captured_epoch": 1699999200, "first_seen": "2023-11-14T22:10:00Z"})", 0, 1699999200,
       "2023-11-14T22:00:00Z", 1699999200, "2023-11-14T22:00:00Z"},
      {R"({"first_seen": "yesterday"})", 0, kNow, now, kNow, "yesterday"},
      {R"({"first_pass": 3})", 0, kNow, now, kNow, now},
      {R"({"first_seen": "2023-11-14T21:00:00Z", "first_seen_epoch": 1699990000})", 20, kNow, now,
       1699990020, "2023-11-14T19:27:00Z"},
      {R"({"first_seen_epoch": 1262304000})", 0, kNow, now, kNow, now},
      {R"({"first_seen": "2023-11-14T21:00:00Z", "first_seen_epoch": null})", 0, kNow, now,
       1699995600, "2023-11-14T21:00:00Z"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    // The batch offset travels in the defaults, as it would for every record of one batch, and the
    // record's own offset stays in its JSON.
    const NormalizedRecord r = norm(tc.json, defaults(tc.batch_offset));
    EXPECT_EQ(r.last_seen_epoch, tc.last_ep);
    EXPECT_EQ(r.last_seen, tc.last_iso);
    EXPECT_EQ(r.first_seen_epoch, tc.first_ep);
    // Text and epoch are checked separately because they can part ways: "yesterday" stays as the
    // text while the epoch falls back to our time.
    EXPECT_EQ(r.first_seen, tc.first_iso);
  }
}

}  // namespace
}  // namespace quellor::ingest
