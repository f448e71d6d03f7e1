// Normalization of one detection record sent by a receiver node: aliases, defaults, units,
// clock correction, bands and the frequency bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/short_text.hpp"

namespace quellor::ingest {

// Node id of records and batches that name none.
inline constexpr std::string_view DEFAULT_NODE_ID = "node-1";

// Character limits (Unicode code points) of the text fields.
inline constexpr std::size_t MATCH_TAG_MAX_CHARS = 120;
inline constexpr std::size_t MATCH_REF_MAX_CHARS = 250;
inline constexpr std::size_t SIGNAL_TYPE_MAX_CHARS = 120;
inline constexpr std::size_t RF_DIAG_MAX_CHARS = 250;
inline constexpr std::size_t SIGNATURE_HASH_MAX_CHARS = 120;

// Defaults of the numeric fields.
inline constexpr double DEFAULT_POWER_DB = -85.0;
inline constexpr double DEFAULT_NOISE_FLOOR_DB = -95.0;
inline constexpr double DEFAULT_BANDWIDTH_KHZ = 25.0;
inline constexpr std::string_view DEFAULT_MATCH_TAG = "NEW";
inline constexpr std::string_view DEFAULT_GPS_MODE = "3D";
// Frequency values above this, sent without a unit, are in Hz.
inline constexpr double HZ_THRESHOLD = 100000.0;

// One clean detection. Powers are rounded to 2 decimals, the frequency to 6, match_sim to 4;
// the bucket and the bands come from the unrounded frequency. `band` and `subband` view static
// labels. Pass numbers and hits are within 0 (hits: 1) .. MAX_SAFE_BIGINT.
struct NormalizedRecord {
  double freq_mhz = 0.0;
  std::int64_t freq_bucket = 0;
  std::string_view band;
  std::string_view subband;
  double power_db = 0.0;
  double prev_power_db = 0.0;
  double peak_power_db = 0.0;
  double min_power_db = 0.0;
  double noise_floor_db = 0.0;
  double snr_db = 0.0;
  double bandwidth_khz = 0.0;
  std::int64_t hits = 1;
  ShortText match_tag;
  ShortText match_ref;
  double match_sim = 0.0;
  ShortText signal_type;
  ShortText rf_diag;
  ShortText signature_hash;
  ShortText status;
  ShortText node_id;
  std::optional<double> lat;
  std::optional<double> lon;
  double alt = 0.0;
  ShortText gps_mode;
  ShortText first_seen;
  ShortText last_seen;
  double first_seen_epoch = 0.0;
  double last_seen_epoch = 0.0;
  std::int64_t last_pass = 0;
  std::int64_t faded_pass = 0;
  std::int64_t missed_passes = 0;
};

// What a batch gives every record that does not say otherwise.
struct RecordDefaults {
  std::string_view now_iso;  // the server's time text, taken once per ingest call
  double now_ep = 0.0;       // the same moment in epoch seconds
  std::string_view node_id = DEFAULT_NODE_ID;
  const Json* node = nullptr;     // the batch's node object (position defaults), or null
  double clock_offset_sec = 0.0;  // the batch's clock offset
};

// Normalizes one detection record. Returns nullopt when `raw` is not an object or yields no
// usable frequency (none, 0 or below, or so large that its bucket exceeds MAX_SAFE_BIGINT).
// For every field the first alias present supplies the value, also when that value is null or
// unreadable, and the field's default then applies; only the frequency falls through from the
// MHz keys to the Hz keys. Times are read with the rules of parse_timestamp and put on our
// clock with the record's clock offset (synchronize_epoch). Never throws on content.
// Thread-safe; `defaults` must outlive the call only.
std::optional<NormalizedRecord> normalize_record(const Json& raw, const RecordDefaults& defaults);

}  // namespace quellor::ingest
