// The ingest wire format: payload shapes, batch-level keys and the node object.
#include "ingest/payload.hpp"

#include <initializer_list>

#include "common/errors.hpp"
#include "common/lenient.hpp"
#include "ingest/field_text.hpp"
#include "storage/text_widths.hpp"

namespace quellor::ingest {

namespace {

// Keys whose presence makes an object one detection record.
constexpr std::string_view kFrequencyKeys[] = {"freq_mhz", "frequency_mhz", "freq",
                                               "freq_hz",  "frequency_hz",  "frequency"};

const Json* find_key(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The value of the first of `keys` present in `obj` (null values included), or nullptr.
const Json* first_key(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const Json* v = find_key(obj, key)) return v;
  }
  return nullptr;
}

// A node id from the first of `keys` whose value gives one: its text (see text_or), trimmed.
// A key whose value gives no id (null, "", blanks only, 0, false, an object) passes to the
// next, so that an empty id never folds a node into the default. `def` when no key gives one.
std::string first_id(const Json& obj, std::initializer_list<std::string_view> keys,
                     std::string_view def) {
  for (auto key : keys) {
    std::string id = text_or(find_key(obj, key), "");
    if (!id.empty()) return id;
  }
  return std::string(def);
}

void collect_objects(const Json& list, std::vector<const Json*>& out) {
  out.reserve(list.size());
  for (const Json& item : list) {
    if (item.is_object()) out.push_back(&item);
  }
}

// The `node_gps` object, else the `node` object, else nullptr.
const Json* node_object_of(const Json& obj) {
  for (auto key : {"node_gps", "node"}) {
    const Json* v = find_key(obj, key);
    if (v != nullptr && v->is_object()) return v;
  }
  return nullptr;
}

// Reads the batch-level keys of an object payload into `out`.
void read_batch_keys(const Json& obj, IngestPayload& out) {
  out.node_id = first_id(obj, {"node_id", "receiver_id", "node_name"}, DEFAULT_NODE_ID);
  cut_to_chars(out.node_id, storage::NODE_ID_WIDTH);
  if (const Json* node = node_object_of(obj)) {
    out.node = *node;
    if (!out.node->contains("node_id")) (*out.node)["node_id"] = out.node_id;
  }
  if (const Json* off = find_key(obj, "client_clock_offset_sec")) {
    out.clock_offset_sec = *safe_float(*off, 0.0);
  }
  if (const Json* sweep = first_key(obj, {"sweep_id", "sweep_seq"})) {
    if (auto n = safe_int(*sweep); n && *n > 0) out.sweep_id = n;
  }
  if (const Json* done = find_key(obj, "sweep_complete")) {
    out.sweep_complete = counts_as_true(*done);
  }
  out.has_node_key = obj.contains("node_gps") || obj.contains("node");
}

bool has_frequency_key(const Json& obj) {
  for (auto key : kFrequencyKeys) {
    if (obj.contains(key)) return true;
  }
  return false;
}

}  // namespace

RecordDefaults IngestPayload::record_defaults(std::string_view now_iso, double now_ep) const {
  RecordDefaults d;
  d.now_iso = now_iso;
  d.now_ep = now_ep;
  d.node_id = node_id;
  d.node = node ? &*node : nullptr;
  d.clock_offset_sec = clock_offset_sec;
  return d;
}

IngestPayload resolve_payload(const Json& payload,
                              const std::vector<std::string_view>* list_items) {
  IngestPayload out;
  // The record list's objects, from the document or from the texts given for it.
  auto collect = [&](const Json& list) {
    if (list_items == nullptr) {
      collect_objects(list, out.records);
      out.empty_list = list.empty();
      return;
    }
    for (std::string_view item : *list_items) {
      if (!item.empty() && item.front() == '{') out.record_texts.push_back(item);
    }
    out.empty_list = list_items->empty();
  };
  if (payload.is_array()) {
    out.shape = PayloadShape::kArray;
    collect(payload);
    out.explicit_sweep_list = !out.records.empty() || !out.record_texts.empty();
    return out;
  }
  if (!payload.is_object()) throw ClientBadRequestError(std::string(BAD_PAYLOAD_MESSAGE));

  const Json* signals = find_key(payload, "signals");
  if (signals != nullptr && signals->is_array()) {
    out.shape = PayloadShape::kSignalList;
    collect(*signals);
    out.explicit_sweep_list = true;
  } else if (has_frequency_key(payload)) {
    out.shape = PayloadShape::kSingleRecord;
    out.records.push_back(&payload);
  } else if (payload.contains("node_id") && node_object_of(payload) == nullptr) {
    out.shape = PayloadShape::kNodeHeartbeat;
  } else if ((signals == nullptr || signals->is_null()) && node_object_of(payload) != nullptr) {
    out.shape = PayloadShape::kGpsHeartbeat;
  } else if (payload.empty()) {
    out.shape = PayloadShape::kEmpty;
    return out;
  } else {
    throw ClientBadRequestError(std::string(BAD_OBJECT_MESSAGE));
  }
  read_batch_keys(payload, out);
  if (out.shape == PayloadShape::kNodeHeartbeat) out.node = payload;
  return out;
}

NodeReport read_node_report(const Json& node, std::string_view batch_node_id) {
  NodeReport r;
  if (!node.is_object()) {
    r.node_id = first_chars(batch_node_id, storage::NODE_ID_WIDTH);
    r.gps_mode = std::string(DEFAULT_GPS_MODE);
    r.status = std::string(DEFAULT_NODE_STATUS);
    return r;
  }
  r.node_id = first_id(node, {"node_id", "id"}, batch_node_id);
  cut_to_chars(r.node_id, storage::NODE_ID_WIDTH);
  auto number = [&node](std::initializer_list<std::string_view> keys) {
    const Json* v = first_key(node, keys);
    return v == nullptr ? std::nullopt : safe_float(*v);
  };
  r.lat = number({"lat", "latitude"});
  r.lon = number({"lon", "longitude"});
  r.alt = number({"alt", "altitude"}).value_or(0.0);
  r.gps_mode = text_or(first_key(node, {"gps_mode", "mode"}), DEFAULT_GPS_MODE);
  cut_to_chars(r.gps_mode, storage::GPS_MODE_WIDTH);
  r.status = text_or(find_key(node, "status"), DEFAULT_NODE_STATUS);
  upper_ascii(r.status);
  cut_to_chars(r.status, storage::STATUS_WIDTH);
  return r;
}

}  // namespace quellor::ingest
