// Takes arbitrary text through the ingest steps that need no database: the split parse, the
// payload shapes, the normalization of every record and the merge (prepare_text), and the
// normalizer on a whole parsed document.
//
// Holds: a body is refused only with ClientBadRequestError; every normalized record has a
// positive finite frequency whose bucket is within MAX_SAFE_BIGINT, finite numbers, at least one
// hit and no negative pass numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/constants.hpp"
#include "common/json_text.hpp"
#include "fuzz_check.hpp"
#include "ingest/ingest.hpp"
#include "ingest/payload.hpp"

using namespace quellor;
using namespace quellor::ingest;

namespace {

void check_record(const NormalizedRecord& r) {
  FUZZ_CHECK(std::isfinite(r.freq_mhz) && r.freq_mhz > 0.0);
  FUZZ_CHECK(r.freq_bucket >= 0 && r.freq_bucket <= MAX_SAFE_BIGINT);
  for (double v : {r.power_db, r.prev_power_db, r.peak_power_db, r.min_power_db,
                   r.noise_floor_db, r.snr_db, r.bandwidth_khz, r.match_sim, r.alt,
                   r.first_seen_epoch, r.last_seen_epoch}) {
    FUZZ_CHECK(std::isfinite(v));
  }
  if (r.lat) FUZZ_CHECK(std::isfinite(*r.lat));
  if (r.lon) FUZZ_CHECK(std::isfinite(*r.lon));
  FUZZ_CHECK(r.hits >= 1);
  FUZZ_CHECK(r.last_pass >= 0 && r.faded_pass >= 0 && r.missed_passes >= 0);
  FUZZ_CHECK(!r.band.empty() && !r.subband.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  try {
    prepare_text(text);
  } catch (const ClientBadRequestError&) {
  }
  try {
    const Json doc = parse_json_text(text);
    const IngestPayload payload = resolve_payload(doc);
    normalize_payload(payload, "2026-01-02T03:04:05Z", 1767323045.0,
                      [](NormalizedRecord&& r) { check_record(r); });
  } catch (const ClientBadRequestError&) {
  }
  return 0;
}
