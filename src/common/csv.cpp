// CSV dialect writer.
#include "common/csv.hpp"

#include <cmath>

#include "common/text.hpp"

namespace quellor::csv {
void append_double(std::string& out, double v) { out += py_float_repr(v); }

void append_field(std::string& out, std::string_view text) {
  // Empty text holds none of these characters and so writes nothing, which makes an empty string
  // and null look the same in the output.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    // Doubles an inner quote: a"b is written as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above the int64 maximum would not survive
    // that conversion.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_field(out, value.get_ref<const std::string&>());
      return;
    default:
      // The JSON text goes through the quoting test too: [1] stays bare, while [1,2] holds a comma
      // and comes out as "[1,2]".
      append_field(out, dump_json(value));
      return;
  }
}

void append_row(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    // The comma goes before each field but the first, so an empty list yields just the line end.
    if (!first) out.push_back(',');
    first = false;
    append_field(out, f);
  }
  out.append(kLineEnd);
}

}  // namespace quellor::csv
