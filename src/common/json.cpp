/*
 * Serializes documents in a compact and a spaced layout. The spaced one walks containers
 * recursively and writes their punctuation itself, but hands keys and scalars to dump_json, so
 * both layouts escape alike.
 */
#include "common/json.hpp"

namespace quellor {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

namespace {
void dump_spaced(const Json& v, std::string& out) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.append(", ");
      first = false;
      // Wrapping the key in a Json string gives it its quotes and escapes.
      out.append(dump_json(Json(it.key())));
      out.append(": ");
      dump_spaced(it.value(), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.append(", ");
      first = false;
      dump_spaced(e, out);
    }
    out.push_back(']');
  } else {
    out.append(dump_json(v));
  }
}
}  // namespace

std::string dump_json_spaced(const Json& value) {
  std::string out;
  dump_spaced(value, out);
  return out;
}

}  // namespace quellor
