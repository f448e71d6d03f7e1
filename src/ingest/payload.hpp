// The ingest wire format: which shape a posted payload has, the batch-level fields it carries
// and the node object it reports.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "ingest/normalize.hpp"

namespace quellor::ingest {

inline constexpr std::string_view BAD_OBJECT_MESSAGE =
    "JSON object must contain 'signals' (list), 'freq_mhz', or 'node_id'.";
inline constexpr std::string_view BAD_PAYLOAD_MESSAGE = "JSON payload must be an object or array.";

inline constexpr std::string_view DEFAULT_NODE_STATUS = "ONLINE";

// The accepted payload shapes, in the order they are tried.
enum class PayloadShape {
  kArray,          // [record, ...]
  kSignalList,     // {"signals": [record, ...], ...}
  kSingleRecord,   // {"freq_mhz": ..., ...}: the object is the record
  kNodeHeartbeat,  // {"node_id": ...} without a node object: the object is the node object
  kGpsHeartbeat,   // {"node_gps" or "node": {...}} with "signals" absent or null
  kEmpty,          // {}: nothing to do
};

// A payload taken apart. `records` and the views point into the payload, which must outlive
// this value.
struct IngestPayload {
  PayloadShape shape = PayloadShape::kEmpty;
  // The detection objects, in payload order (non-objects in a list are already dropped).
  std::vector<const Json*> records;
  // Or, for a payload whose record list was left as text (see resolve_payload), the list's
  // elements that are objects, as JSON texts in payload order.
  std::vector<std::string_view> record_texts;
  // The record list (the array payload or `signals`) had no element at all.
  bool empty_list = false;
  // Node id for records that name none ("node-1" unless the payload says otherwise), at most
  // NODE_ID_WIDTH characters.
  std::string node_id{DEFAULT_NODE_ID};
  // The node object: `node_gps`, else `node`, with `node_id` appended when it has none; in a
  // node heartbeat the whole payload. Absent when the payload carries none.
  std::optional<Json> node;
  // Seconds to add to the node's clock (not yet limited; records apply sane_clock_offset).
  double clock_offset_sec = 0.0;
  // The node's sweep number for the whole batch, only when above 0.
  std::optional<std::int64_t> sweep_id;
  // The batch completes a sweep.
  bool sweep_complete = false;
  // The batch lists a whole sweep: a `signals` array (even empty) or an array with an object.
  bool explicit_sweep_list = false;
  // The payload is an object with a `node_gps` or `node` key, whatever its value.
  bool has_node_key = false;

  // The defaults every record of this payload is normalized with. They view this value and
  // `now_iso`, which must outlive them.
  RecordDefaults record_defaults(std::string_view now_iso, double now_ep) const;
};

// Determines the shape of a decoded payload and reads its batch-level keys. `list_items`, when
// given, are the elements of the record list as JSON texts (see parse_split_json): the list
// itself (the array payload or `signals`) is then empty in `payload`.
// Throws ClientBadRequestError with BAD_OBJECT_MESSAGE for an object of no known shape and with
// BAD_PAYLOAD_MESSAGE for a value that is neither object nor array. Does not look into records.
IngestPayload resolve_payload(const Json& payload,
                              const std::vector<std::string_view>* list_items = nullptr);

// A record text of the list that is not valid JSON (the caller re-parses the whole body to
// report where).
class RecordTextError : public std::runtime_error {
 public:
  RecordTextError() : std::runtime_error("malformed record text") {}
};

// How many detections became records and how many objects had no usable frequency.
struct NormalizeCounts {
  std::int64_t processed = 0;
  std::int64_t skipped_invalid = 0;
};

// Normalizes the records of `payload` in order and hands each valid one to `sink`
// (callable as sink(NormalizedRecord&&)), so that a caller can fold records as they come and
// never hold them all. `now_iso`/`now_ep` is the server's time, taken once per ingest call.
// Record texts are parsed with parse_json; a malformed one throws RecordTextError, one nested
// too deep nesting_error().
template <class Sink>
NormalizeCounts normalize_payload(const IngestPayload& payload, std::string_view now_iso,
                                  double now_ep, Sink&& sink) {
  NormalizeCounts counts;
  const RecordDefaults defaults = payload.record_defaults(now_iso, now_ep);
  auto take = [&](const Json& raw) {
    if (auto rec = normalize_record(raw, defaults)) {
      ++counts.processed;
      sink(std::move(*rec));
    } else {
      ++counts.skipped_invalid;
    }
  };
  for (const Json* raw : payload.records) take(*raw);
  // Each text is an element of the payload's top-level array, or of `signals` in its object.
  const std::size_t outer_depth = payload.shape == PayloadShape::kArray ? 1 : 2;
  for (std::string_view text : payload.record_texts) {
    Json raw;
    try {
      raw = parse_json(text, outer_depth);
    } catch (const Json::parse_error&) {
      throw RecordTextError();
    }
    take(raw);
  }
  return counts;
}

// A node object as stored: its id (`node_id`, else `id`, else the batch's node id), position
// (`lat`/`latitude`, `lon`/`longitude` - null when unknown -, `alt`/`altitude` default 0.0),
// `gps_mode`/`mode` (default "3D") and `status` (default "ONLINE", upper case). Texts are
// trimmed, then cut to the widths of their `nodes` columns (text_widths.hpp).
struct NodeReport {
  std::string node_id;
  std::optional<double> lat;
  std::optional<double> lon;
  double alt = 0.0;
  std::string gps_mode;
  std::string status;
};

// Reads a node object (see NodeReport). A non-object gives the defaults with `batch_node_id`.
NodeReport read_node_report(const Json& node, std::string_view batch_node_id);

}  // namespace quellor::ingest
