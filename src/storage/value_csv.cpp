// Database values in CSV.
#include "storage/value_csv.hpp"

namespace quellor::csv {

void append_value(std::string& out, const storage::Value& value) {
  if (value.is_null()) return;
  if (value.is_int()) {
    out += std::to_string(value.int_value());
  } else if (value.is_double()) {
    append_double(out, value.double_value());
  } else {
    // Whatever is not null, integer or double is taken as text; another kind of value needs its
    // own branch above.
    append_field(out, value.text());
  }
}

}  // namespace quellor::csv
