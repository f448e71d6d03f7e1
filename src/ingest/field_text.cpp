// Text fields of client payloads.
#include "ingest/field_text.hpp"

#include "common/lenient.hpp"
#include "common/text.hpp"

namespace quellor::ingest {

// Turns a JSON value into trimmed text, and cuts or upper-cases text. The default, which is
// trimmed too, stands until a usable value replaces it; numbers are formatted into a local string
// that the view points at, so the return must copy. Both cut_to_chars overloads rely on
// first_chars, so limits count code points, not bytes.
std::string text_or(const Json* value, std::string_view def) {
  std::string_view text = def;
  std::string number;
  if (value != nullptr && counts_as_true(*value)) {
    switch (value->type()) {
      case Json::value_t::string:
        text = value->get_ref<const std::string&>();
        break;
      case Json::value_t::number_integer:
        number = std::to_string(value->get<std::int64_t>());
        text = number;
        break;
      case Json::value_t::number_unsigned:
        number = std::to_string(value->get<std::uint64_t>());
        text = number;
        break;
      case Json::value_t::number_float:
        number = py_float_repr(value->get<double>());
        text = number;
        break;
      case Json::value_t::boolean:
        text = "true";
        break;
      default:  // objects and arrays are no text
        break;
    }
  }
  return std::string(trim_view(text));
}

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  if (s.size() <= max_chars) return s;  // never more code points than bytes
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted, so "aé" (61 C3 A9)
    // with a limit of 1 is cut at i = 1, before C3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == max_chars) {
      return s.substr(0, i);
    }
  }
  return s;
}

void cut_to_chars(std::string& s, std::size_t max_chars) {
  s.resize(first_chars(s, max_chars).size());
}

void cut_to_chars(ShortText& s, std::size_t max_chars) {
  if (s.size() <= max_chars) return;
  const std::string_view cut = first_chars(s.view(), max_chars);
  if (cut.size() != s.size()) s = cut;  // ShortText copies before it lets go of `cut`
}

void upper_ascii(std::string& s) {
  for (char& c : s) {
    // Bytes of multi-byte UTF-8 characters fall outside this range and stay unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

}  // namespace quellor::ingest
