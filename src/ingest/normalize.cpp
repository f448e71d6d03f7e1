// Normalization of one detection record.
//
// A record's keys are indexed once (one pass over the object), so reading the ~70 aliases costs
// array lookups instead of repeated searches of the object.
#include "ingest/normalize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/fast_round.hpp"
#include "common/lenient.hpp"
#include "common/timestamps.hpp"
#include "ingest/bands.hpp"
#include "ingest/field_text.hpp"
#include "ingest/status_words.hpp"
#include "common/constants.hpp"
#include "storage/text_widths.hpp"

namespace quellor::ingest {

// The ingest's own limits of these texts fit their columns.
static_assert(MATCH_TAG_MAX_CHARS <= storage::MATCH_TAG_WIDTH);
// A limit raised past its column's width stops the build here. Status, node id and GPS mode need
// no such check, because normalize_record cuts them straight to their storage widths.
static_assert(MATCH_REF_MAX_CHARS <= storage::MATCH_REF_WIDTH);
static_assert(SIGNAL_TYPE_MAX_CHARS <= storage::SIGNAL_TYPE_WIDTH);
static_assert(RF_DIAG_MAX_CHARS <= storage::RF_DIAG_WIDTH);
static_assert(SIGNATURE_HASH_MAX_CHARS <= storage::SIGNATURE_HASH_WIDTH);

namespace {

// Every record key we read, one line per field, aliases in order.
// clang-format off
enum Key : std::uint8_t {
  // The values run from 0 without gaps and serve as array positions in KeyedRecord, so kKeyCount
  // must stay last. A new key needs an enumerator here and an entry in key_index(); without the
  // entry its slot stays null and the key reads as absent.
  kFreqMhz, kFrequencyMhz, kFreq,
  kFreqHz, kFrequencyHz, kFrequency,
  kPowerDb, kPower, kRssiDb, kDbm, kAvgDb,
  kPrevPowerDb, kPreviousPowerDb,
  kPeakPowerDb, kMaxDb, kPeakDb,
  kMinPowerDb, kMinDb,
  kNoiseFloorDb, kNoiseDb,
  kSnrDb,
  kBandwidthKhz, kBwKhz,
  kHits,
  kMatchTag, kTag, kMatch,
  kMatchRef,
  kMatchSim,
  kSignalType, kBandHint,
  kRfDiag, kIsSpur, kStability, kMotion,
  kSignatureHash, kSignature,
  kStatus,
  kMissedPasses,
  kLastPass, kPass, kSweepId, kFirstPass,
  kFadedPass,
  kNodeId, kReceiverId, kNode,
  kLat, kLatitude,
  kLon, kLongitude,
  kAlt, kAltitude,
  kGpsMode, kMode,
  kGps,
  kClockOffset,
  kCapturedAt, kLastSeen, kTimestamp,
  kCapturedEpoch, kLastSeenEpoch,
  kFirstSeen,
  kFirstSeenEpoch,
  kKeyCount
};
// clang-format on

const std::unordered_map<std::string_view, Key>& key_index() {
  // Built on the first call and only read afterwards, so concurrent calls can share it. The map's
  // keys are views of string literals, which live as long as the program.
  static const std::unordered_map<std::string_view, Key> index = {
      {"freq_mhz", kFreqMhz},
      {"frequency_mhz", kFrequencyMhz},
      {"freq", kFreq},
      {"freq_hz", kFreqHz},
      {"frequency_hz", kFrequencyHz},
      {"frequency", kFrequency},
      {"power_db", kPowerDb},
      {"power", kPower},
      {"rssi_db", kRssiDb},
      {"dbm", kDbm},
      {"avg_db", kAvgDb},
      {"prev_power_db", kPrevPowerDb},
      {"previous_power_db", kPreviousPowerDb},
      {"peak_power_db", kPeakPowerDb},
      {"max_db", kMaxDb},
      {"peak_db", kPeakDb},
      {"min_power_db", kMinPowerDb},
      {"min_db", kMinDb},
      {"noise_floor_db", kNoiseFloorDb},
      {"noise_db", kNoiseDb},
      {"snr_db", kSnrDb},
      {"bandwidth_khz", kBandwidthKhz},
      {"bw_khz", kBwKhz},
      {"hits", kHits},
      {"match_tag", kMatchTag},
      {"tag", kTag},
      {"match", kMatch},
      {"match_ref", kMatchRef},
      {"match_sim", kMatchSim},
      {"signal_type", kSignalType},
      {"band_hint", kBandHint},
      {"rf_diag", kRfDiag},
      {"is_spur", kIsSpur},
      {"stability", kStability},
      {"motion", kMotion},
      {"signature_hash", kSignatureHash},
      {"signature", kSignature},
      {"status", kStatus},
      {"missed_passes", kMissedPasses},
      {"last_pass", kLastPass},
      {"pass", kPass},
      {"sweep_id", kSweepId},
      {"first_pass", kFirstPass},
      {"faded_pass", kFadedPass},
      {"node_id", kNodeId},
      {"receiver_id", kReceiverId},
      {"node", kNode},
      {"lat", kLat},
      {"latitude", kLatitude},
      {"lon", kLon},
      {"longitude", kLongitude},
      {"alt", kAlt},
      {"altitude", kAltitude},
      {"gps_mode", kGpsMode},
      {"mode", kMode},
      {"gps", kGps},
      {"client_clock_offset_sec", kClockOffset},
      {"captured_at", kCapturedAt},
      {"last_seen", kLastSeen},
      {"timestamp", kTimestamp},
      {"captured_epoch", kCapturedEpoch},
      {"last_seen_epoch", kLastSeenEpoch},
      {"first_seen", kFirstSeen},
      {"first_seen_epoch", kFirstSeenEpoch},
  };
  return index;
}

// The values of one record by key; nullptr for absent keys.
class KeyedRecord {
 public:
  // Stores pointers to the values, not copies, so `obj` must outlive this object and stay
  // unchanged. Names are matched exactly, including case, and unknown keys are skipped.
  explicit KeyedRecord(const Json::object_t& obj) {
    const auto& index = key_index();
    for (const auto& [name, value] : obj) {
      auto it = index.find(name);
      if (it != index.end()) slots_[it->second] = &value;
    }
  }
  // A key sent as JSON null gives a non-null pointer to a null value; only an absent key gives
  // nullptr. Callers rely on that difference.
  const Json* get(Key k) const { return slots_[k]; }
  // The value of the first alias present (null values included), or nullptr.
  const Json* first(std::initializer_list<Key> aliases) const {
    // The order of the caller's list decides, not the order of the keys in the record.
    for (Key k : aliases) {
      if (slots_[k] != nullptr) return slots_[k];
    }
    return nullptr;
  }

 private:
  // The braces set every slot to nullptr; without them an absent key would read as an
  // indeterminate pointer.
  std::array<const Json*, kKeyCount> slots_{};
};

// Accepts a null or non-object `obj`, so position lookups can be chained through gps and node
// objects that may not exist.
const Json* find_in(const Json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// The first present of `keys` in `obj`, or nullptr.
const Json* first_in(const Json* obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const Json* v = find_in(obj, key)) return v;
  }
  return nullptr;
}

// An absent key and an unreadable value both end in `def`. Callers that pass a real default
// therefore dereference the result without checking it.
std::optional<double> number(const Json* v, std::optional<double> def) {
  return v == nullptr ? def : safe_float(*v, def);
}

// The clamp also covers readable but out-of-range values: with `lo` 1, as for hits, a sent 0 or -5
// becomes 1.
std::int64_t count(const Json* v, std::int64_t def, std::int64_t lo) {
  const std::int64_t n = v == nullptr ? def : *safe_int(*v, def);
  return std::clamp(n, lo, MAX_SAFE_BIGINT);
}

std::string limited_text(const Json* v, std::string_view def, std::size_t max_chars) {
  std::string s = text_or(v, def);
  cut_to_chars(s, max_chars);
  return s;
}

// The frequency in MHz from the MHz keys, else from the Hz keys (large values are Hz).
std::optional<double> read_frequency(const KeyedRecord& r) {
  // Any readable number ends the search, even one that is not usable: freq_mhz 0 beside a valid
  // freq_hz returns 0, and normalize_record then rejects the record. Only absent or unreadable MHz
  // values reach the Hz keys.
  if (auto mhz = number(r.first({kFreqMhz, kFrequencyMhz, kFreq}), std::nullopt)) return mhz;
  auto v = number(r.first({kFreqHz, kFrequencyHz, kFrequency}), std::nullopt);
  // For example, 433920000 becomes 433.92, while 433.92 sent under `frequency` is below the
  // threshold and is kept as MHz.
  if (v && *v > HZ_THRESHOLD) *v /= 1e6;
  return v;
}

// Match tags that are not a signal type of their own.
bool is_generic_match_tag(std::string_view tag) {
  // The comparison is exact, so a tag that differs only in letter case counts as a signal type.
  for (std::string_view word :
       {"NEW", "PRIMARY", "DUPLICATE/HARMONIC", "No Match", "Pending IQ", "--"}) {
    if (tag == word) return true;
  }
  return false;
}

// Composes a diagnosis from the spur flag, then stability, then motion, leaving out empty parts. A
// true is_spur with stability "stable" and no motion gives "SPUR | stable".
std::string build_rf_diag(const KeyedRecord& r) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out.append(" | ");
    out.append(part);
  };
  if (const Json* spur = r.get(kIsSpur); spur != nullptr && counts_as_true(*spur)) add("SPUR");
  for (Key k : {kStability, kMotion}) {
    const Json* v = r.get(k);
    if (v != nullptr) add(text_or(v, ""));
  }
  return out;
}

// An epoch number sent in a value (numbers or numeric texts above 100000; milliseconds above
// 1e11), or nullopt.
std::optional<double> epoch_value(const Json* v) {
  if (v == nullptr) return std::nullopt;
  const auto n = safe_float(*v);
  return n ? epoch_from_number(*n) : std::nullopt;
}

// `v` must not be nullptr; read_times checks that first.
bool is_null_or_empty(const Json* v) {
  return v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

// Sets the last-seen and first-seen moments of `out` (see normalize_record).
void read_times(const KeyedRecord& r, const RecordDefaults& d, double offset,
                NormalizedRecord& out) {
  const double now = d.now_ep;
  // The first alias present is final: a null captured_at beside a valid timestamp leads to the
  // server's time, not to the timestamp.
  const Json* capture_time = r.first({kCapturedAt, kLastSeen, kTimestamp});
  // A numeric epoch key wins over the capture time. If its value is no usable epoch, the capture
  // time is tried next.
  if (auto ep = epoch_value(r.first({kCapturedEpoch, kLastSeenEpoch}))) {
    out.last_seen_epoch = synchronize_epoch(*ep, offset, now);
    out.last_seen = epoch_to_iso(out.last_seen_epoch);
  } else if (capture_time != nullptr && !is_null_or_empty(capture_time)) {
    const TimeReading t = read_time_value(*capture_time);
    // A value that gives no epoch, including text that could not be read as a time, counts as the
    // server's time, so last_seen_epoch is always set.
    const double ep = t.kind == TimeReading::Kind::kEpoch ? t.epoch : now;
    out.last_seen_epoch = synchronize_epoch(ep, offset, now);
    out.last_seen = epoch_to_iso(out.last_seen_epoch);
  } else {
    // The server's time needs no synchronization, and reusing now_iso keeps the text the same for
    // all such records of one call.
    out.last_seen_epoch = now;
    out.last_seen = d.now_iso;
  }

  // The first moment is taken as sent (no synchronization), unless its epoch key says more.
  out.first_seen_epoch = out.last_seen_epoch;
  // first_pass serves two fields: it is read as a time here, and normalize_record also takes it as
  // the last alias of last_pass.
  const Json* first_time = r.first({kFirstSeen, kFirstPass});
  const TimeReading t = first_time ? read_time_value(*first_time) : TimeReading{};
  switch (t.kind) {
    case TimeReading::Kind::kEpoch:
      out.first_seen_epoch = t.epoch;
      out.first_seen = epoch_to_iso(t.epoch);
      break;
    case TimeReading::Kind::kText:
      // The text is kept as sent, cut to its column, while first_seen_epoch stays at the last-seen
      // moment set above.
      out.first_seen = first_chars(t.text, storage::TIME_TEXT_WIDTH);
      break;
    case TimeReading::Kind::kFallback:
      out.first_seen = out.last_seen;
      break;
  }
  // Runs after the switch so that a usable epoch replaces both values set there. A null or
  // unusable one leaves them as they are.
  if (const Json* fse = r.get(kFirstSeenEpoch); fse != nullptr && !fse->is_null()) {
    if (auto ep = epoch_value(fse)) {
      out.first_seen_epoch = synchronize_epoch(*ep, offset, now);
      out.first_seen = epoch_to_iso(out.first_seen_epoch);
    }
  }
  // Keeps first seen at or before last seen. The first moment may still be on the node's clock: if
  // that runs 60 seconds ahead, first seen could land after last seen. Text and epoch are replaced
  // together so that they agree.
  if (out.first_seen_epoch > out.last_seen_epoch) {
    out.first_seen_epoch = out.last_seen_epoch;
    out.first_seen = out.last_seen;
  }
}

}  // namespace

// The order of the steps matters: later fields take their defaults from earlier ones. Power feeds
// the previous, peak, minimum and SNR values, match_tag feeds signal_type, match_ref feeds
// signature_hash, and missed_passes can change status.
std::optional<NormalizedRecord> normalize_record(const Json& raw, const RecordDefaults& d) {
  if (!raw.is_object()) return std::nullopt;
  const KeyedRecord r(raw.get_ref<const Json::object_t&>());

  const auto freq = read_frequency(r);
  // Must come before freq_bucket, which relies on this upper bound to keep the bucket in range.
  if (!freq || *freq <= 0.0 || *freq > MAX_BUCKET_FREQ_MHZ) return std::nullopt;

  NormalizedRecord out;
  const double f = *freq;
  out.freq_mhz = round_to_fast(f, 6);
  out.freq_bucket = freq_bucket(f);
  const BandClass bands = classify_band(f);
  out.band = bands.band;
  out.subband = bands.subband;

  const double power =
      *number(r.first({kPowerDb, kPower, kRssiDb, kDbm, kAvgDb}), DEFAULT_POWER_DB);
  const double prev = *number(r.first({kPrevPowerDb, kPreviousPowerDb}), power);
  const double peak = *number(r.first({kPeakPowerDb, kMaxDb, kPeakDb}), power);
  const double min = *number(r.first({kMinPowerDb, kMinDb}), power);
  const double noise = *number(r.first({kNoiseFloorDb, kNoiseDb}), DEFAULT_NOISE_FLOOR_DB);
  // Without a sent SNR it is power minus noise floor: with both defaults, -85 - (-95) = 10.
  const double snr = *number(r.get(kSnrDb), round_to_fast(power - noise, 2));
  const double bandwidth = *number(r.first({kBandwidthKhz, kBwKhz}), DEFAULT_BANDWIDTH_KHZ);
  out.power_db = round_to_fast(power, 2);
  out.prev_power_db = round_to_fast(prev, 2);
  // Power is folded into both extremes, so min <= power <= peak holds whatever was sent. With
  // power -50 and a sent peak of -60, the stored peak is -50.
  out.peak_power_db = round_to_fast(std::max(power, peak), 2);
  out.min_power_db = round_to_fast(std::min(power, min), 2);
  out.noise_floor_db = round_to_fast(noise, 2);
  out.snr_db = round_to_fast(snr, 2);
  out.bandwidth_khz = round_to_fast(bandwidth, 2);
  out.hits = count(r.get(kHits), 1, 1);

  out.match_tag =
      limited_text(r.first({kMatchTag, kTag, kMatch}), DEFAULT_MATCH_TAG, MATCH_TAG_MAX_CHARS);
  out.match_ref = limited_text(r.get(kMatchRef), "", MATCH_REF_MAX_CHARS);
  out.match_sim = round_to_fast(*number(r.get(kMatchSim), 0.0), 4);
  std::string signal_type = text_or(r.first({kSignalType, kBandHint}), "");
  // A specific tag doubles as the signal type when none was sent; a generic one such as "NEW"
  // leaves the type empty.
  if (signal_type.empty() && !is_generic_match_tag(out.match_tag)) {
    signal_type = out.match_tag.str();
  }
  cut_to_chars(signal_type, SIGNAL_TYPE_MAX_CHARS);
  out.signal_type = signal_type;
  std::string rf_diag = text_or(r.get(kRfDiag), "");
  if (rf_diag.empty()) rf_diag = build_rf_diag(r);
  cut_to_chars(rf_diag, RF_DIAG_MAX_CHARS);
  out.rf_diag = rf_diag;
  // Presence decides here, not content: a signature key sent as null gives an empty hash, and only
  // when both keys are absent does match_ref stand in.
  if (const Json* sig = r.first({kSignatureHash, kSignature})) {
    out.signature_hash = limited_text(sig, "", SIGNATURE_HASH_MAX_CHARS);
  } else {
    // match_ref may hold 250 characters but the hash only 120, so the copy is cut again.
    std::string signature = out.match_ref.str();
    cut_to_chars(signature, SIGNATURE_HASH_MAX_CHARS);
    out.signature_hash = signature;
  }

  std::string status = text_or(r.get(kStatus), STATUS_ACTIVE);
  // Upper-casing comes before the comparison with STATUS_ACTIVE below, so the letter case a node
  // sends does not matter.
  upper_ascii(status);
  cut_to_chars(status, storage::STATUS_WIDTH);
  out.status = status;
  out.missed_passes = count(r.get(kMissedPasses), 0, 0);
  // A missed pass overrides only the active status; any other status word is kept as sent.
  if (out.missed_passes >= 1 && out.status == STATUS_ACTIVE) out.status = STATUS_INACTIVE;
  out.last_pass = count(r.first({kLastPass, kPass, kSweepId, kFirstPass}), 0, 0);
  out.faded_pass = count(r.get(kFadedPass), 0, 0);
  // The first alias that gives an id wins; an empty or blank one passes to the next.
  out.node_id = d.node_id;
  for (Key k : {kNodeId, kReceiverId, kNode}) {
    if (std::string id = text_or(r.get(k), ""); !id.empty()) {
      out.node_id = id;
      break;
    }
  }
  cut_to_chars(out.node_id, storage::NODE_ID_WIDTH);

  // Position: the record's own keys, then its gps object, then the batch's node object.
  const Json* gps = r.get(kGps);
  if (gps != nullptr && !gps->is_object()) gps = nullptr;
  const Json* node = d.node;
  // Each coordinate is looked up on its own, so latitude may come from the record and longitude
  // from its gps object. A key that is present but null ends the search: a null `lat` leaves the
  // latitude unknown even if gps has one.
  auto position = [&](Key a, Key b, std::string_view ka, std::string_view kb) {
    if (const Json* v = r.first({a, b})) return v;
    if (const Json* v = first_in(gps, {ka, kb})) return v;
    return first_in(node, {ka, kb});
  };
  out.lat = number(position(kLat, kLatitude, "lat", "latitude"), std::nullopt);
  out.lon = number(position(kLon, kLongitude, "lon", "longitude"), std::nullopt);
  out.alt = *number(position(kAlt, kAltitude, "alt", "altitude"), 0.0);
  // `gps_mode` is not looked for inside the gps object, only `mode`; the node object accepts both.
  const Json* mode = r.first({kGpsMode, kMode});
  if (mode == nullptr) mode = find_in(gps, "mode");
  if (mode == nullptr) mode = first_in(node, {"gps_mode", "mode"});
  out.gps_mode = limited_text(mode, DEFAULT_GPS_MODE, storage::GPS_MODE_WIDTH);

  // A readable offset in the record replaces the batch's rather than adding to it. It is limited
  // here, before read_times applies it to the record's times.
  const double offset = sane_clock_offset(number(r.get(kClockOffset), d.clock_offset_sec));
  read_times(r, d, offset, out);
  return out;
}

}  // namespace quellor::ingest
